// A connection to the stand-in over plain TCP.
#include "serve.hpp"

#include "serve_stream.hpp"

namespace standin {

net::awaitable<void> serve_plain(Service::Inner* service, tcp::socket socket, const Options* options) {
  co_await serving::serve_http(service, serving::beast::tcp_stream(std::move(socket)), *options);
}

}  // namespace standin
