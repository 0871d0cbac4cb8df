#include "http/http_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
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

struct HTTPServer::Inside : std::enable_shared_from_this<Inside> {
  Inside(net::io_context& io, net::thread_pool& pool, Handler handler, Admit admit)
      : io(io), pool(pool), handler(std::move(handler)), admit(std::move(admit)), acceptor(io), room(io) {}

  net::io_context& io;
  net::thread_pool& pool;
  Handler handler;
  Admit admit;
  tcp::acceptor acceptor;
  // Connections open now; changed on the io thread only. `room` wakes the
  // accepting loop when one closes.
  size_t open = 0;
  net::steady_timer room;

  net::awaitable<void> accept_all();
  net::awaitable<void> serve(tcp::socket socket);
  void closed();
};

namespace {

// What one receive asks for at most.
constexpr size_t chunk = 65536;
static_assert(chunk <= HTTPServer::receive_limit);

// One receive, appended to `buffer`; nothing at the end, on an error or
// once `deadline` has passed.
net::awaitable<std::optional<size_t>> receive(tcp::socket& socket, std::string& buffer,
                                              net::steady_timer& deadline) {
  char bytes[chunk];
  auto got = co_await (socket.async_read_some(net::buffer(bytes), net::as_tuple(net::use_awaitable)) ||
                       deadline.async_wait(net::as_tuple(net::use_awaitable)));
  if (got.index() != 0) co_return std::nullopt;
  auto [error, n] = std::get<0>(got);
  if (n == 0) co_return std::nullopt;
  buffer.append(bytes, n);
  co_return n;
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
      auto got = co_await receive(socket, drop, linger);
      if (!got) break;
      dropped += *got;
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

}  // namespace

net::awaitable<void> HTTPServer::Inside::accept_all() {
  auto self = shared_from_this();
  while (true) {
    while (open >= most_connections) {
      room.expires_at(net::steady_timer::time_point::max());
      co_await room.async_wait(net::as_tuple(net::use_awaitable));
    }
    auto [error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, net::as_tuple(net::use_awaitable));
    if (error == net::error::operation_aborted) co_return;
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // gone before it was taken, or out of descriptors for a moment
    tcp::socket socket(io);
    boost::system::error_code assigned;
    socket.assign(tcp::v4(), fd, assigned);
    if (assigned) {
      ::close(fd);
      continue;
    }
    ++open;
    net::co_spawn(io, serve(std::move(socket)), net::detached);
  }
}

void HTTPServer::Inside::closed() {
  net::post(io, [self = shared_from_this()] {
    --self->open;
    self->room.cancel();
  });
}

net::awaitable<void> HTTPServer::Inside::serve(tcp::socket socket) {
  auto self = shared_from_this();
  net::steady_timer deadline(io, tillerd::scaled_for_tests(std::chrono::milliseconds(request_time)));
  std::string buffer;
  size_t received = 0;  // bytes of this connection so far, kept or not
  size_t scanned = 0;
  std::optional<HTTPHead> head;
  bool never = false;  // the head can never make a request: read on until the end

  while (true) {
    auto got = co_await receive(socket, buffer, deadline);
    if (got) received += *got;
    if (!never && !head) {
      if (auto end = head_end(buffer, scanned)) {
        head = read_head(buffer, *end);
        if (!head) {
          never = true;
        } else if (!admit(head->request)) {
          HTTPResponse refused{401, ""};
          co_await send(socket, std::move(refused));
          break;
        }
      }
    }
    if (head && buffer.size() - head->body_start >= head->body_length) {
      HTTPRequest request = std::move(head->request);
      request.body = buffer.substr(head->body_start, head->body_length);
      buffer = std::string();
      // The handler and the writing run on the pool; nothing more is read.
      net::co_spawn(
          pool,
          [self, socket = std::move(socket), request = std::move(request)]() mutable -> net::awaitable<void> {
            HTTPResponse response = co_await self->handler(std::move(request));
            co_await send(socket, std::move(response));
            self->closed();
          },
          net::detached);
      co_return;
    }
    if (!got || received > request_limit) break;
    // A head that can never be a request is not kept, only counted.
    if (never) buffer.clear();
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  closed();
}

Result<std::unique_ptr<HTTPServer>> HTTPServer::create(uint16_t port, Handler handler, Admit admit,
                                                       net::io_context& io, net::thread_pool& pool) {
  auto fd = listening_socket(port);
  if (!fd) return fd.error();
  auto inside = std::make_shared<Inside>(io, pool, std::move(handler), std::move(admit));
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
