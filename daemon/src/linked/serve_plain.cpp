// A session over plain TCP, which the address allows only to loopback.
#include "linked/serve.hpp"

#include "linked/serve_stream.hpp"

namespace tillerd::linked {

boost::asio::awaitable<Result<Ended>> serve_plain(const Endpoint& to, const std::string& header, const Config& config,
                                                  std::shared_ptr<work::Machine> machine, Duration& backoff,
                                                  Runtime& runtime, const SessionSetup& setup) {
  using serving::beast::tcp_stream;
  auto executor = co_await serving::net::this_coro::executor;
  auto link = std::make_shared<serving::Link<tcp_stream>>(executor, executor);
  co_return co_await serving::serve(link, to, header, config, machine, backoff, runtime, setup.timing);
}

}  // namespace tillerd::linked
