#include "http/http_server.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <list>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "test_time.hpp"

namespace helper {

namespace net = boost::asio;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;
using tillerd::Error;
using tillerd::Result;

namespace {

using Clock = std::chrono::steady_clock;

// What one read takes at most of bytes that are read only to be dropped.
constexpr size_t chunk = 65536;
static_assert(chunk <= HTTPServer::receive_limit);

}  // namespace

struct HTTPServer::Inside : std::enable_shared_from_this<Inside> {
  // One accepted connection, shared by the coroutine that serves it and,
  // until its head is admitted, the list of connections that may be closed
  // to make room.
  struct Connection {
    explicit Connection(tcp::socket socket) : socket(std::move(socket)) {}
    tcp::socket socket;
    std::list<std::shared_ptr<Connection>>::iterator place;  // in `unproven` while `evictable`
    bool evictable = true;
    bool counted = true;  // still counted in `open`
  };

  Inside(net::io_context& io, net::thread_pool& pool, Handler handler, Admit admit, size_t cap)
      : io(io), pool(pool), handler(std::move(handler)), admit(std::move(admit)), cap(cap), acceptor(io),
        room(io, net::steady_timer::time_point::max()), body_room(io, net::steady_timer::time_point::max()) {}

  net::io_context& io;
  net::thread_pool& pool;
  Handler handler;
  Admit admit;
  const size_t cap;  // connections open at once
  tcp::acceptor acceptor;
  // All below is changed on the io thread only.
  // Connections counted against `cap`; `room` wakes the accepting loop when
  // one closes. (The two timers never expire: they only wake by cancel(),
  // which, unlike a new expiry, leaves the other waits of a timer as they
  // are.)
  size_t open = 0;
  net::steady_timer room;
  // Connections whose head has not been admitted, oldest first.
  std::list<std::shared_ptr<Connection>> unproven;
  // Bytes set aside for bodies being read; `body_room` wakes those that
  // wait for some.
  size_t bodies = 0;
  net::steady_timer body_room;

  net::awaitable<void> accept_all();
  void evict_oldest();
  net::awaitable<void> serve(std::shared_ptr<Connection> connection);
  net::awaitable<std::optional<HTTPHead>> read_head(Connection& connection, std::string& buffer,
                                                    net::steady_timer& deadline);
  net::awaitable<bool> read_body(Connection& connection, std::string& buffer, const HTTPHead& head,
                                 net::steady_timer& deadline);
  net::awaitable<void> answer(Connection& connection, HTTPRequest request);
  void admitted(Connection& connection);
  void closed(Connection& connection);
};

namespace {

// Waits for bytes (or the end) and appends at most `most` of those there
// to `buffer`, whose capacity grows to `ceiling` at most. How many; 0 at
// the end of the connection, on an error or once `deadline` has passed.
net::awaitable<size_t> receive(tcp::socket& socket, std::string& buffer, size_t most, size_t ceiling,
                               net::steady_timer& deadline) {
  while (true) {
    auto ready = co_await (socket.async_wait(tcp::socket::wait_read, net::as_tuple(net::use_awaitable)) ||
                           deadline.async_wait(net::as_tuple(net::use_awaitable)));
    if (ready.index() != 0 || std::get<0>(std::get<0>(ready))) co_return 0;
    // Only what is there is taken, so a connection that waits holds no
    // room for bytes it has not sent.
    boost::system::error_code error;
    size_t there = std::clamp<size_t>(socket.available(error), 1, most);
    size_t before = buffer.size();
    if (before + there > buffer.capacity()) {
      buffer.reserve(std::max(before + there, std::min(2 * buffer.capacity(), ceiling)));
    }
    buffer.resize(before + there);
    size_t n = socket.read_some(net::buffer(buffer.data() + before, there), error);
    buffer.resize(before + n);
    if (error == net::error::would_block || error == net::error::try_again) continue;
    if (error || n == 0) co_return 0;
    co_return n;
  }
}

// Writes the response and closes the connection, whatever happens. Bytes
// the peer sent past its request (a body after a refused head, a second
// request) are read and dropped for a moment first: closing with them unread
// would reset the connection, and the peer could lose the response.
net::awaitable<void> send(tcp::socket& socket, HTTPResponse response) {
  std::string bytes = response_bytes(response);
  auto [error, written] = co_await net::async_write(socket, net::buffer(bytes), net::as_tuple(net::use_awaitable));
  boost::system::error_code ignored;
  if (!error) {
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    net::steady_timer linger(socket.get_executor(), std::chrono::seconds(1));
    std::string drop;
    size_t dropped = 0;
    while (dropped <= HTTPServer::request_limit) {
      drop.clear();
      size_t got = co_await receive(socket, drop, chunk, chunk, linger);
      if (!got) break;
      dropped += got;
    }
  }
  socket.close(ignored);
}

// A listening socket made here, close-on-exec from its first moment, with
// local address reuse (never port sharing).
Result<int> listening_socket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::last().context("cannot make the listening socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    Error error = Error::last();
    ::close(fd);
    return error.context(fmt::format("cannot listen on 127.0.0.1:{}", port));
  }
  return fd;
}

// How many connections may be open at once: `most_connections`, when the
// soft limit on open files leaves `spare_descriptors` beside them (it is
// raised toward the hard limit for that), else what it leaves.
size_t connection_cap() {
  constexpr size_t fewest = 16;
  constexpr rlim_t wanted = HTTPServer::most_connections + HTTPServer::spare_descriptors;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fewest;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return HTTPServer::most_connections;
  return std::max<size_t>(fewest, limit.rlim_cur > HTTPServer::spare_descriptors
                                      ? size_t(limit.rlim_cur - HTTPServer::spare_descriptors)
                                      : 0);
}

}  // namespace

net::awaitable<void> HTTPServer::Inside::accept_all() {
  auto self = shared_from_this();
  net::steady_timer pause(io);
  while (true) {
    auto [error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, net::as_tuple(net::use_awaitable));
    if (error == net::error::operation_aborted) co_return;
    // Someone is waiting: make room for them if none is free.
    while (open >= cap) {
      if (!unproven.empty()) {
        evict_oldest();
        continue;
      }
      co_await room.async_wait(net::as_tuple(net::use_awaitable));
    }
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or memory for a moment: wait rather than spin on
      // a listener that stays ready. (Gone before it was taken: go on.)
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      }
      continue;
    }
    tcp::socket socket(io);
    boost::system::error_code assigned;
    socket.assign(tcp::v4(), fd, assigned);
    if (assigned) {
      ::close(fd);
      continue;
    }
    socket.non_blocking(true, assigned);
    auto connection = std::make_shared<Connection>(std::move(socket));
    ++open;
    connection->place = unproven.insert(unproven.end(), connection);
    net::co_spawn(io, serve(std::move(connection)), net::detached);
  }
}

void HTTPServer::Inside::evict_oldest() {
  std::shared_ptr<Connection> oldest = std::move(unproven.front());
  unproven.pop_front();
  oldest->evictable = false;
  oldest->counted = false;
  --open;
  // Its coroutine wakes with an error and ends; the descriptor is free now.
  boost::system::error_code ignored;
  oldest->socket.close(ignored);
}

void HTTPServer::Inside::admitted(Connection& connection) {
  if (!connection.evictable) return;
  connection.evictable = false;
  unproven.erase(connection.place);
}

void HTTPServer::Inside::closed(Connection& connection) {
  boost::system::error_code ignored;
  connection.socket.close(ignored);
  admitted(connection);
  if (connection.counted) {
    connection.counted = false;
    --open;
    room.cancel();
  }
}

// The head, once it has come within its limits and been admitted. Nothing
// when the connection is to close: it ended, failed or ran out of time or
// room first, the head can never make a request (the connection is read on
// and dropped until it ends), or it was refused (and answered 401).
net::awaitable<std::optional<HTTPHead>> HTTPServer::Inside::read_head(Connection& connection, std::string& buffer,
                                                                      net::steady_timer& deadline) {
  size_t scanned = 0;
  while (true) {
    size_t got = co_await receive(connection.socket, buffer, head_limit + 1 - buffer.size(), head_limit + 1, deadline);
    if (!got) co_return std::nullopt;
    auto end = head_end(buffer, scanned);
    if (!end) {
      if (buffer.size() > head_limit) co_return std::nullopt;
      continue;
    }
    if (*end > head_limit) co_return std::nullopt;
    auto head = helper::read_head(buffer, *end);
    if (!head) {
      // Never a request: read on until the end, the deadline or the limit,
      // keeping nothing.
      size_t received = buffer.size();
      buffer = std::string();
      while (received <= request_limit) {
        buffer.clear();
        size_t dropped = co_await receive(connection.socket, buffer, chunk, chunk, deadline);
        if (!dropped) break;
        received += dropped;
      }
      co_return std::nullopt;
    }
    if (!admit(head->request)) {
      // Nothing that came with a refused head is kept.
      buffer = std::string();
      // Named, not a temporary: GCC 12 frees a temporary argument of a
      // coroutine call twice.
      HTTPResponse refused{401, ""};
      co_await send(connection.socket, std::move(refused));
      co_return std::nullopt;
    }
    co_return head;
  }
}

// The rest of an admitted request's body, into `buffer`, once it fits among
// the bodies being read; false when the connection is to close.
net::awaitable<bool> HTTPServer::Inside::read_body(Connection& connection, std::string& buffer, const HTTPHead& head,
                                                   net::steady_timer& deadline) {
  size_t whole = head.body_start + head.body_length;
  if (whole > request_limit) co_return false;
  if (buffer.size() >= whole) co_return true;
  size_t needed = whole - buffer.size();
  while (bodies + needed > bodies_limit) {
    auto woken = co_await (body_room.async_wait(net::as_tuple(net::use_awaitable)) ||
                           deadline.async_wait(net::as_tuple(net::use_awaitable)));
    if (woken.index() != 0) co_return false;
  }
  bodies += needed;
  // Given back however this ends, and those waiting for room woken.
  struct Held {
    Inside& inside;
    size_t bytes;
    ~Held() {
      inside.bodies -= bytes;
      inside.body_room.cancel();
    }
  } held{*this, needed};
  buffer.reserve(whole);
  while (buffer.size() < whole) {
    size_t got =
        co_await receive(connection.socket, buffer, std::min(whole - buffer.size(), receive_limit), whole, deadline);
    if (!got) co_return false;
  }
  co_return true;
}

// Hands the request to the handler on the pool and watches the connection
// meanwhile: bytes past the request are dropped; its end (or an error)
// asks the handler to stop. Then the response is written.
net::awaitable<void> HTTPServer::Inside::answer(Connection& connection, HTTPRequest request) {
  // What the handler gave, set on the io thread. This coroutine waits for
  // `handled` before it ends, so the handler's completion may point here.
  struct Handling {
    explicit Handling(net::io_context& io) : answered(io, net::steady_timer::time_point::max()) {}
    std::optional<HTTPResponse> response;
    bool handled = false;
    net::steady_timer answered;
  } handling(io);
  std::stop_source gone;
  net::co_spawn(pool, handler(std::move(request), gone.get_token()),
                [io = &io, to = &handling](std::exception_ptr failed, HTTPResponse made) {
                  net::post(*io, [to, failed, made = std::move(made)]() mutable {
                    if (!failed) to->response = std::move(made);
                    to->handled = true;
                    to->answered.cancel();
                  });
                });
  char scratch[4096];
  while (!handling.handled && !gone.stop_requested()) {
    auto woken = co_await (connection.socket.async_wait(tcp::socket::wait_read, net::as_tuple(net::use_awaitable)) ||
                           handling.answered.async_wait(net::as_tuple(net::use_awaitable)));
    if (woken.index() != 0 || handling.handled) continue;
    boost::system::error_code error = std::get<0>(std::get<0>(woken));
    size_t n = error ? 0 : connection.socket.read_some(net::buffer(scratch), error);
    if (error == net::error::would_block || error == net::error::try_again || (!error && n > 0)) continue;
    gone.request_stop();
  }
  while (!handling.handled) co_await handling.answered.async_wait(net::as_tuple(net::use_awaitable));
  // A peer that has closed its connection reads nothing of this; one that
  // has only shut its sending side still gets its answer.
  if (handling.response) co_await send(connection.socket, std::move(*handling.response));
}

net::awaitable<void> HTTPServer::Inside::serve(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  auto accepted = Clock::now();
  net::steady_timer deadline(io, accepted + tillerd::scaled_for_tests(std::chrono::milliseconds(head_time)));
  std::string buffer;
  auto head = co_await read_head(*connection, buffer, deadline);
  if (head) {
    admitted(*connection);
    deadline.expires_at(accepted + tillerd::scaled_for_tests(std::chrono::milliseconds(request_time)));
    if (co_await read_body(*connection, buffer, *head, deadline)) {
      HTTPRequest request = std::move(head->request);
      request.body = buffer.substr(head->body_start, head->body_length);
      buffer = std::string();
      co_await answer(*connection, std::move(request));
    }
  }
  closed(*connection);
}

Result<std::unique_ptr<HTTPServer>> HTTPServer::create(uint16_t port, Handler handler, Admit admit,
                                                       net::io_context& io, net::thread_pool& pool) {
  auto fd = listening_socket(port);
  if (!fd) return fd.error();
  auto inside = std::make_shared<Inside>(io, pool, std::move(handler), std::move(admit), connection_cap());
  boost::system::error_code error;
  inside->acceptor.assign(tcp::v4(), *fd, error);
  if (error) {
    ::close(*fd);
    return Error(error.message()).context("cannot listen");
  }
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(inside)));
}

HTTPServer::HTTPServer(std::shared_ptr<Inside> inside) : inside_(std::move(inside)) {}

HTTPServer::~HTTPServer() {
  net::post(inside_->io, [inside = inside_] {
    boost::system::error_code ignored;
    inside->acceptor.close(ignored);
  });
}

void HTTPServer::start() {
  net::co_spawn(inside_->io, inside_->accept_all(), net::detached);
  std::fputs(fmt::format("Ostrel Computer: MCP at http://127.0.0.1:{}/mcp\n", port()).c_str(), stdout);
  std::fflush(stdout);
}

uint16_t HTTPServer::port() const {
  boost::system::error_code error;
  auto endpoint = inside_->acceptor.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

}  // namespace helper
