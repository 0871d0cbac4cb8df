// The cost of the service link: round trips of MCP requests through the
// real `tillerd connect` over loopback, against the stand-in service, next
// to the same measurements against a plain WebSocket echo peer built from
// the same library (the floor: what the socket, the WebSocket layer and the
// measuring side cost by themselves).
//
//   link_bench [sequential-count] [concurrent-count]   (10000 and 1000 by default)
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include "linked_tillerd.hpp"
#include "process.hpp"
#include "service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

struct Figures {
  double median_us = 0, p99_us = 0;  // sequential round trips
  double concurrent_ms = 0;          // all concurrent requests answered
  double per_second = 0;
};

// Sends `message(i)` and waits for the next text frame, `count` times; then
// sends `concurrent` messages at once and waits for as many frames.
Figures measure(standin::Connection& peer, const std::function<std::string(int64_t)>& sequential_message,
                const std::function<std::string(int64_t)>& concurrent_message, int count, int concurrent) {
  auto round_trip = [&](int64_t i) {
    auto start = Clock::now();
    peer.send(sequential_message(i));
    if (!peer.next_text(60s)) throw std::runtime_error("no answer within 60 s");
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  for (int i = 0; i < 500; ++i) round_trip(i);  // warm-up
  std::vector<double> times;
  times.reserve(count);
  for (int i = 0; i < count; ++i) times.push_back(round_trip(1000 + i));
  std::sort(times.begin(), times.end());
  Figures f;
  f.median_us = times[times.size() / 2];
  f.p99_us = times[std::min(times.size() - 1, times.size() * 99 / 100)];

  auto start = Clock::now();
  for (int i = 0; i < concurrent; ++i) peer.send(concurrent_message(100000 + i));
  for (int i = 0; i < concurrent; ++i) {
    if (!peer.next_text(60s)) throw std::runtime_error("a concurrent answer did not come within 60 s");
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.concurrent_ms = seconds * 1000;
  f.per_second = concurrent / seconds;
  return f;
}

// A plain WebSocket client that opens the stand-in's endpoint and sends
// every text frame straight back.
class EchoPeer {
 public:
  EchoPeer(uint16_t port, const std::string& token) {
    thread_ = std::thread([this, port, token] {
      try {
        net::io_context io;
        websocket::stream<net::ip::tcp::socket> ws(io);
        ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
        ws.next_layer().set_option(net::ip::tcp::no_delay(true));
        ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
          r.set(boost::beast::http::field::authorization, "Bearer " + token);
        }));
        ws.handshake("127.0.0.1", "/api/computers/connect");
        boost::beast::flat_buffer buffer;
        while (true) {
          ws.read(buffer);
          ws.text(ws.got_text());
          ws.write(buffer.data());
          buffer.consume(buffer.size());
        }
      } catch (const std::exception&) {
        // the service went away: the benchmark is over
      }
    });
  }
  ~EchoPeer() { thread_.detach(); }

 private:
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  int concurrent = argc > 2 ? std::atoi(argv[2]) : 1000;

  auto service = std::make_unique<standin::Service>(standin::Options{});
  char folder[] = "/tmp/tiller-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;

  auto pid = bench::start_tillerd(*service, folder);
  if (!pid) {
    fmt::print(stderr, "couldn't start tillerd: {}\n", pid.error().short_form());
    return 1;
  }

  Figures daemon, floor;
  try {
    auto connection = service->next_connection(60s);
    if (!connection || !connection->next_text(60s)) throw std::runtime_error("tillerd did not connect");
    auto request = [](const char* method) {
      return [method](int64_t id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id, method); };
    };
    daemon = measure(*connection, request("ping"), request("tools/list"), count, concurrent);
    ::kill(*pid, SIGTERM);
    (void)tillerd::process::wait(*pid);
    pid = tillerd::Result<pid_t>(-1);

    EchoPeer echo(service->port(), service->options().token);
    auto peer = service->next_connection(60s);
    if (!peer) throw std::runtime_error("the echo peer did not connect");
    floor = measure(*peer, request("ping"), request("tools/list"), count, concurrent);
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    if (*pid > 0) ::kill(*pid, SIGKILL);
    return 1;
  }
  service.reset();
  std::filesystem::remove_all(folder);

  fmt::print("tillerd connect over loopback, against the stand-in service:\n");
  fmt::print("  {} sequential ping round trips: median {:.1f} us, p99 {:.1f} us\n", count, daemon.median_us,
             daemon.p99_us);
  fmt::print("  {} concurrent tools/list: all answered in {:.1f} ms, {:.0f} requests/s\n", concurrent,
             daemon.concurrent_ms, daemon.per_second);
  fmt::print("plain WebSocket echo peer (the floor):\n");
  fmt::print("  {} sequential round trips: median {:.1f} us, p99 {:.1f} us\n", count, floor.median_us, floor.p99_us);
  fmt::print("  {} concurrent messages: all back in {:.1f} ms, {:.0f} messages/s\n", concurrent, floor.concurrent_ms,
             floor.per_second);
  fmt::print("tillerd / floor: ping median {:.2f}x, p99 {:.2f}x; concurrent time {:.2f}x\n",
             daemon.median_us / floor.median_us, daemon.p99_us / floor.p99_us,
             daemon.concurrent_ms / floor.concurrent_ms);
  return 0;
}
