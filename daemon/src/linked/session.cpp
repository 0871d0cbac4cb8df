// A session's setting out: its intervals, its hello, its Authorization
// header, and the stream its address asks for (serve.hpp serves it).
#include "linked/session.hpp"

#include "json.hpp"
#include "linked/address.hpp"
#include "linked/serve.hpp"
#include "test_time.hpp"

namespace tillerd::linked {

namespace net = boost::asio;

Timing Timing::scaled(double divisor) const {
  // Each interval is divided and truncated toward zero: with a divisor of 10, the 30 s ping
  // becomes 3 s and the 1 s backoff 100 ms.
  auto by = [divisor](Duration d) { return Duration(static_cast<Duration::rep>(d.count() / divisor)); };
  return Timing{by(ping), by(silence), by(opening), by(write), by(backoff), by(backoff_cap)};
}

Timing Timing::from_environment() {
  auto divisor = test_time_scale();
  // With no scale from the environment, the default intervals are used unchanged.
  return divisor ? Timing{}.scaled(*divisor) : Timing{};
}

std::string hello(const work::About& about) {
  Json params{{"arch", about.arch},
              {"name", about.name},
              {"offers", about.offers},
              {"os", about.os},
              {"shell", about.shell ? Json(*about.shell) : Json(nullptr)},
              {"version", "0.1.0"}};
  // Serialized compactly so the hello goes out as a single text frame.
  return json::compact(Json{{"jsonrpc", "2.0"}, {"method", "computer/hello"}, {"params", std::move(params)}});
}

Result<std::string> authorization(const std::string& token) {
  for (unsigned char c : token) {
    // This rejects C0 controls other than tab, and DEL. For example, a token holding "\r\n" would
    // be refused. Bytes from 0x80 up still pass, so UTF-8 text is accepted.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Error("the token holds a control character, so it can't be sent in a header: link this computer again");
    }
  }
  return "Bearer " + token;
}

net::awaitable<Result<Ended>> session(const Config& config, std::shared_ptr<work::Machine> machine, Duration& backoff,
                                      Runtime& runtime, const SessionSetup& setup) {
  auto url = connect_url(config.server);
  // Each step returns its error unchanged and stops here, before any connection is opened.
  if (!url) co_return std::move(url).error();
  auto to = endpoint(*url);
  if (!to) co_return std::move(to).error();
  auto header = authorization(config.token);
  if (!header) co_return std::move(header).error();

  // The endpoint's tls flag decides between the secure and the plain stream.
  if (to->tls) co_return co_await serve_tls(*to, *header, config, machine, backoff, runtime, setup);
  co_return co_await serve_plain(*to, *header, config, machine, backoff, runtime, setup);
}

}  // namespace tillerd::linked
