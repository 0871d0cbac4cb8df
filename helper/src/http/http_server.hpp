// The local HTTP server of server mode: loopback only, one request per
// connection, every complete request handed to one asynchronous handler,
// the response written with "Connection: close" and the connection closed.
//
// Threads: the listener and every connection's reads run on the one thread
// of `io` (so a connection's buffer needs no lock); each complete request is
// handled in a coroutine of its own on `pool`, which also writes the
// response, so handlers of different connections run at the same time.
//
// What a peer can cost is bounded: a head that `admit` refuses is answered
// 401 at once, before its body is read; a connection that has not sent a
// whole request within `request_time` is closed; more than
// `most_connections` at once wait in the listen queue; more than 64 MiB
// without a whole request close the connection. (TILLERD_TEST_TIME_SCALE
// divides `request_time`, for tests.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "error.hpp"
#include "http/http_message.hpp"

namespace helper {

class HTTPServer {
 public:
  using Handler = std::function<boost::asio::awaitable<HTTPResponse>(HTTPRequest)>;
  // Judges a request by its head (the body still empty): false answers 401.
  using Admit = std::function<bool(const HTTPRequest&)>;

  static constexpr size_t receive_limit = 1 << 20;
  static constexpr size_t request_limit = size_t{64} << 20;
  static constexpr std::chrono::seconds request_time{30};
  static constexpr size_t most_connections = 64;

  // Binds 127.0.0.1 at `port` (0: the system chooses); fails when it cannot.
  static tillerd::Result<std::unique_ptr<HTTPServer>> create(uint16_t port, Handler handler, Admit admit,
                                                             boost::asio::io_context& io,
                                                             boost::asio::thread_pool& pool);
  ~HTTPServer();

  // Accepts connections from now on, and prints the ready line.
  void start();
  // The port it listens on.
  uint16_t port() const;

 private:
  struct Inside;
  explicit HTTPServer(std::shared_ptr<Inside> inside);
  std::shared_ptr<Inside> inside_;
};

}  // namespace helper
