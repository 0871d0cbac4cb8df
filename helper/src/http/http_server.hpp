// The local HTTP server of server mode: loopback only, one request per
// connection, every complete request handed to one asynchronous handler,
// the response written with "Connection: close" and the connection closed.
//
// Threads: the listener and every connection's reads and writes run on the
// one thread of `io` (so a connection's buffer and the server's counts need
// no lock); each complete request is handled in a coroutine of its own on
// `pool`, so handlers of different connections run at the same time. While
// its request is handled, a connection stays watched on `io`: when the peer
// closes it (or it fails), the handler's stop token is asked to stop. (TCP
// does not tell a closed peer from one that has only shut its sending
// side: the response is written all the same, and reaches the latter.)
//
// What a peer can cost is bounded, and peers that have not shown the token
// cannot starve those that have:
// - a head (request line and headers) longer than `head_limit`, or not
//   complete within `head_time`, closes the connection with no response;
// - a head that `admit` refuses is answered 401 at once, before its body is
//   read, so no body byte is kept for a peer without the token;
// - a whole request must come within `request_time`, and be at most
//   `request_limit` long;
// - bodies being read hold at most `bodies_limit` bytes together: a body
//   that does not fit waits for room before it is read;
// - at most `most_connections` connections are open at once (fewer when
//   the process's descriptors do not allow that many: create() raises the
//   soft limit on open files toward its hard limit for them). When that
//   many are open, a new one closes the oldest connection whose head has
//   not been admitted; when every one has been, new connections wait in
//   the listen queue.
// (TILLERD_TEST_TIME_SCALE divides `head_time` and `request_time`, for
// tests.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "error.hpp"
#include "http/http_message.hpp"

namespace helper {

class HTTPServer {
 public:
  // Handles one request. `gone` is asked to stop once the peer has closed
  // the connection (or its sending side).
  using Handler = std::function<boost::asio::awaitable<HTTPResponse>(HTTPRequest, std::stop_token gone)>;
  // Judges a request by its head (the body still empty): false answers 401.
  using Admit = std::function<bool(const HTTPRequest&)>;

  static constexpr size_t receive_limit = 1 << 20;
  static constexpr size_t head_limit = 64 << 10;
  static constexpr size_t request_limit = size_t{64} << 20;
  static constexpr size_t bodies_limit = 2 * request_limit;
  static constexpr std::chrono::seconds head_time{5};
  static constexpr std::chrono::seconds request_time{30};
  static constexpr size_t most_connections = 1024;
  // Descriptors kept free of connections for what the tools open (X
  // connections, the accessibility bus, pipes to the programs they start).
  static constexpr size_t spare_descriptors = 256;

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
