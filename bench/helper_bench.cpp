// The cost of the helper's HTTP endpoint: MCP `ping` round trips through the
// real OstrelComputer over loopback, a new connection each (as the desktop
// app makes them), next to the same requests answered by a plain Asio HTTP
// server in this process (the floor: what loopback, connecting and the
// measuring side cost by themselves). Then 200 requests at once, and the
// round trips again while 50 connections sit stalled in their heads.
//
//   helper_bench [round-trips]   (2000 by default)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
using net::ip::tcp;

const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string request = fmt::format(
    "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench\r\nContent-Type: application/json\r\n"
    "Content-Length: {}\r\n\r\n{}",
    ping.size(), ping);

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a new connection, read to the server's close; its time in µs.
double round_trip(uint16_t port) {
  auto start = Clock::now();
  int fd = connect_to(port);
  if (fd < 0) throw std::runtime_error("cannot connect");
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char bytes[4096];
  size_t got = 0;
  ssize_t n;
  while ((n = ::recv(fd, bytes, sizeof bytes, 0)) > 0) got += size_t(n);
  ::close(fd);
  if (got == 0) throw std::runtime_error("no response");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Figures {
  double median_us = 0, p99_us = 0, concurrent_ms = 0;
};

Figures sequential(uint16_t port, int count) {
  for (int i = 0; i < 200; ++i) round_trip(port);  // warm-up
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(round_trip(port));
  std::sort(times.begin(), times.end());
  return Figures{times[times.size() / 2], times[times.size() * 99 / 100], 0};
}

double concurrent(uint16_t port, int count) {
  std::vector<std::thread> clients;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) clients.emplace_back([port] { round_trip(port); });
  for (auto& client : clients) client.join();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The floor: a plain HTTP server on Asio that answers every request with
// the helper's answer to a ping, one request per connection.
net::awaitable<void> answer(tcp::socket socket) {
  net::streambuf in;
  auto head = co_await net::async_read_until(socket, in, "\r\n\r\n", net::use_awaitable);
  std::string text(net::buffers_begin(in.data()), net::buffers_begin(in.data()) + head);
  size_t at = text.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
  if (in.size() - head < length) co_await net::async_read(socket, in, net::transfer_exactly(length - (in.size() - head)), net::use_awaitable);
  const std::string body = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  co_await net::async_write(socket, net::buffer(out), net::use_awaitable);
  socket.shutdown(tcp::socket::shutdown_both);
}

net::awaitable<void> serve(tcp::acceptor& acceptor) {
  while (true) {
    tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
    net::co_spawn(acceptor.get_executor(), answer(std::move(socket)), net::detached);
  }
}

void report(const char* what, const Figures& helper, const Figures& floor) {
  fmt::print("{:<44} helper {:>8.1f}  floor {:>8.1f}  ({:.2f}×)\n", what, helper.median_us, floor.median_us,
             helper.median_us / floor.median_us);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;

  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  uint16_t floor_port = acceptor.local_endpoint().port();
  net::co_spawn(io, serve(acceptor), net::detached);
  std::thread floor_thread([&] { io.run(); });

  auto in = tillerd::process::pipe();
  auto out = tillerd::process::pipe();
  tillerd::process::Spawn launch;
  launch.argv = {OSTREL_COMPUTER_BINARY, "--port", "0"};
  launch.in = in->first;
  launch.out = out->second;
  launch.err = 2;
  auto helper = tillerd::process::spawn(launch);
  tillerd::process::close(in->first);
  tillerd::process::close(out->second);
  if (!helper) {
    fmt::print(stderr, "cannot start the helper: {}\n", helper.error().short_form());
    return 1;
  }
  (void)!::write(in->second, "bench\n", 6);
  tillerd::process::close(in->second);
  std::string line;
  char c;
  while (::read(out->first, &c, 1) == 1 && c != '\n') line += c;
  uint16_t helper_port = uint16_t(std::stoi(line.substr(line.rfind(':') + 1)));

  Figures h = sequential(helper_port, count), f = sequential(floor_port, count);
  fmt::print("ping round trip on a new connection, {} in a row (µs, median; p99 helper {:.1f}, floor {:.1f})\n", count,
             h.p99_us, f.p99_us);
  report("  median", h, f);

  double hc = concurrent(helper_port, 200), fc = concurrent(floor_port, 200);
  fmt::print("200 requests at once, all answered (ms): helper {:.1f}  floor {:.1f}\n", hc, fc);

  // Stalled peers: connections that sent half a head and wait.
  std::vector<int> stalled;
  for (int i = 0; i < 50; ++i) {
    int fd = connect_to(helper_port);
    (void)!::send(fd, "POST /mcp HTTP/1.1\r\nAuthor", 26, MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  Figures s = sequential(helper_port, count);
  fmt::print("with 50 stalled connections: median {:.1f} µs, p99 {:.1f} µs\n", s.median_us, s.p99_us);
  for (int fd : stalled) ::close(fd);

  ::kill(*helper, SIGTERM);
  (void)tillerd::process::wait(*helper);
  io.stop();
  floor_thread.join();
  return 0;
}
