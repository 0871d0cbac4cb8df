// A connection to the stand-in over TLS, with the service's certificate.
#include "serve.hpp"

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "serve_stream.hpp"

namespace standin {

net::awaitable<void> serve_tls(Service::Inner* service, tcp::socket socket, const Options* options) {
  namespace beast = serving::beast;
  // The accepted socket is wrapped with the service's one SSL context, which the constructor built
  // from the configured PEM chain and key.
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *service->tls);
  serving::error_code ec;
  // A failed handshake is reported through `ec` instead of thrown, so it ends only this
  // connection's coroutine, after one printed line.
  co_await stream.async_handshake(net::ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    say(*options, fmt::format("TLS handshake failed: {}", ec.message()));
    co_return;
  }
  co_await serving::serve_http(service, std::move(stream), *options);
}

}  // namespace standin
