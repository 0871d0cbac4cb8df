// A session over TLS, trusting only the built-in roots (and a test's own)
// and TLS 1.2 or later.
#include "linked/serve.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "linked/roots.hpp"
#include "linked/serve_stream.hpp"

namespace tillerd::linked {

namespace serving {
using Secure = beast::ssl_stream<beast::tcp_stream>;
// Opening, the heaviest part to build, is made in open_tls.cpp.
extern template net::awaitable<std::optional<Result<Ended>>> open(std::shared_ptr<Link<Secure>>, const Endpoint&,
                                                                   const std::string&, const Timing&);
}  // namespace serving

// Builds a TLS client context, wraps the secure stream in a Link and hands it to serving::serve;
// if the roots can't be loaded, the session ends with an error before any connection is tried.
boost::asio::awaitable<Result<Ended>> serve_tls(const Endpoint& to, const std::string& header, const Config& config,
                                                std::shared_ptr<work::Machine> machine, Duration& backoff,
                                                Runtime& runtime, const SessionSetup& setup) {
  namespace net = serving::net;
  auto executor = co_await net::this_coro::executor;
  net::ssl::context tls(net::ssl::context::tls_client);
  try {
    // The minimum version is set through the native OpenSSL handle, so TLS 1.0 and 1.1 handshakes
    // are refused.
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // With verify_peer the handshake fails unless the server's chain reaches one of the roots
    // added below.
    tls.set_verify_mode(net::ssl::verify_peer);
    tls.add_certificate_authority(net::buffer(roots_pem()));
    // The extra roots are added beside the built-in ones and never replace them.
    if (!setup.extra_roots.empty()) tls.add_certificate_authority(net::buffer(setup.extra_roots));
  } catch (const boost::system::system_error& e) {
    // add_certificate_authority throws on PEM it can't use; the throw becomes an Error here.
    co_return Error(e.code().message()).context("couldn't load the trusted root certificates");
  }
  auto link = std::make_shared<serving::Link<serving::Secure>>(executor, executor, tls);
  // `tls` lives in this coroutine's frame, so it lasts until serve finishes.
  co_return co_await serving::serve(link, to, header, config, machine, backoff, runtime, setup.timing);
}

}  // namespace tillerd::linked
