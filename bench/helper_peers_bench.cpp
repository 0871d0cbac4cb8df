// The helper's HTTP endpoint among hostile and faulty peers, through the
// real OstrelComputer (the one built beside this program, or the one named
// on the command line, such as an older build to compare with):
//
// - idle connections (connected, sending nothing) opened before an
//   authenticated `ping`, and how long that ping then takes; then idle
//   connections that are opened again as soon as the helper closes them;
// - 40 connections that each send 60 MB of a head that never ends: the
//   helper's resident memory at its peak and after, and the slowest ping
//   meanwhile;
// - a client that gives up on a `type` of 100,000 characters into an xterm
//   (on a private Xvfb display) after 2 s: how much is typed after it has
//   gone.
//
//   helper_peers_bench [OstrelComputer [idle|heads|gone …]]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json.hpp"
#include "platform/platform.hpp"
#include "process.hpp"
#include "support/helper_process.hpp"
#include "support/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using helper::testing::HelperProcess;

std::string program = OSTREL_COMPUTER_BINARY;

const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

std::string request(const std::string& body) {
  return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// A connection to the helper, or -1 when it is not made within a second.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval second{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval never{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &never, sizeof never);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One authenticated ping on a new connection: its time in ms, or nothing
// when no answer came within `limit` (connecting included).
std::optional<double> timed_ping(uint16_t port, std::chrono::milliseconds limit) {
  auto start = Clock::now();
  auto response = helper::testing::exchange(port, {request(ping)}, false, 0ms, limit);
  if (helper::testing::status_of(response) != 200) return std::nullopt;
  return ms_since(start);
}

std::string said(std::optional<double> ms, std::chrono::milliseconds limit) {
  return ms ? fmt::format("{:.1f} ms", *ms) : fmt::format("no answer within {} s", limit.count() / 1000);
}

struct Helper {
  Helper() : process(options()) {
    auto ready = process.ready();
    if (!ready) throw std::runtime_error("the helper did not start: " + process.err());
    port = *ready;
  }
  static HelperProcess::Options options(std::vector<std::pair<std::string, std::string>> env = {}) {
    HelperProcess::Options o;
    o.program = program;
    o.input = "bench\n";
    o.env = std::move(env);
    return o;
  }
  // A figure of /proc/<pid>/status in KiB, such as "VmRSS" or "VmHWM".
  long kib(const std::string& name) const {
    std::ifstream in(fmt::format("/proc/{}/status", process.pid()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
    }
    return 0;
  }
  HelperProcess process;
  uint16_t port = 0;
};

void idle_connections() {
  fmt::print("idle connections (connected, nothing sent), then one authenticated ping:\n");
  const auto limit = 15s;
  for (int count : {0, 64, 300, 1000, 2000}) {
    Helper helper;
    std::vector<int> idle;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      int fd = connect_to(helper.port);
      if (fd >= 0) idle.push_back(fd);
    }
    double opening = ms_since(start);
    auto answered = timed_ping(helper.port, limit);
    fmt::print("  {:>5} idle ({} connected in {:.0f} ms): ping {}\n", count, idle.size(), opening, said(answered, limit));
    for (int fd : idle) ::close(fd);
  }

  // A peer that opens each connection again as soon as the helper closes it.
  Helper helper;
  const int count = 2000;
  std::vector<pollfd> idle;
  for (int i = 0; i < count; ++i) idle.push_back(pollfd{connect_to(helper.port), POLLIN, 0});
  std::atomic<bool> done{false};
  std::atomic<long> reopened{0};
  std::thread peer([&] {
    while (!done) {
      if (::poll(idle.data(), idle.size(), 50) <= 0) continue;
      for (auto& p : idle) {
        if (p.revents == 0) continue;
        ::close(p.fd);
        p.fd = connect_to(helper.port);
        p.revents = 0;
        ++reopened;
      }
    }
  });
  std::vector<double> times;
  int unanswered = 0;
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    if (auto t = timed_ping(helper.port, limit)) times.push_back(*t);
    else ++unanswered;
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  peer.join();
  for (auto& p : idle) ::close(p.fd);
  std::sort(times.begin(), times.end());
  fmt::print("  {} idle, each reopened as the helper closes it ({} reopened in 10 s): {} pings answered, median {:.1f} ms, "
             "slowest {:.1f} ms; {} unanswered within {} s\n",
             count, reopened.load(), times.size(), times.empty() ? 0.0 : times[times.size() / 2],
             times.empty() ? 0.0 : times.back(), unanswered, limit.count());
}

void endless_heads() {
  const int connections = 40;
  const size_t each = 60'000'000;
  Helper helper;
  long before = helper.kib("VmRSS");
  std::atomic<size_t> sent_all{0};
  std::atomic<int> running{connections};
  std::vector<std::thread> peers;
  auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    peers.emplace_back([&] {
      int fd = connect_to(helper.port);
      if (fd >= 0) {
        std::string chunk = "POST /mcp HTTP/1.1\r\nX-Pad: " + std::string((1 << 20) - 27, 'a');
        size_t sent = 0;
        while (sent < each) {
          ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), each - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += size_t(n);
          chunk.assign(chunk.size(), 'a');
        }
        sent_all += sent;
        ::close(fd);
      }
      --running;
    });
  }
  double slowest = 0;
  int unanswered = 0, answered = 0;
  while (running > 0) {
    if (auto t = timed_ping(helper.port, 15s)) {
      slowest = std::max(slowest, *t);
      ++answered;
    } else {
      ++unanswered;
    }
    std::this_thread::sleep_for(200ms);
  }
  for (auto& p : peers) p.join();
  double took = ms_since(start) / 1000;
  std::this_thread::sleep_for(1s);
  auto after = timed_ping(helper.port, 15s);
  fmt::print("{} connections sending a head that never ends, up to {} MB each ({} MB sent in {:.1f} s):\n"
             "  helper resident memory: {} MiB before, {} MiB at the peak, {} MiB after\n"
             "  pings meanwhile: {} answered, slowest {:.1f} ms, {} unanswered within 15 s; ping after: {}\n",
             connections, each / 1'000'000, sent_all / 1'000'000, took, before / 1024, helper.kib("VmHWM") / 1024,
             helper.kib("VmRSS") / 1024, answered, slowest, unanswered, said(after, 15s));

  // The most a peer without the token can make the helper hold: a head just
  // short of its limit on each of as many connections as it serves.
  Helper crowd;
  const int count = 1000;
  std::string head = "POST /mcp HTTP/1.1\r\nX-Pad: " + std::string(60000, 'a');
  std::vector<int> holding;
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(crowd.port);
    if (fd < 0) continue;
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    holding.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  auto answered_then = timed_ping(crowd.port, 15s);
  fmt::print("{} connections each holding {} bytes of an unfinished head: helper resident memory {} MiB "
             "(peak {} MiB); ping {}\n",
             holding.size(), head.size(), crowd.kib("VmRSS") / 1024, crowd.kib("VmHWM") / 1024,
             said(answered_then, 15s));
  for (int fd : holding) ::close(fd);
}

long file_size(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : long(size);
}

void caller_gone() {
  helper::testing::Xvfb x;
  HelperProcess helper(Helper::options({{"DISPLAY", x.display()}}));
  auto port = helper.ready();
  if (!port) throw std::runtime_error("the helper did not start: " + helper.err());
  std::string file = fmt::format("/tmp/helper-peers-bench-{}", ::getpid());
  std::filesystem::remove(file);
  tillerd::process::Spawn launch;
  launch.argv = {"xterm", "-geometry", "80x24+0+0", "-bg", "#123456", "-e", "sh", "-c", "exec cat > \"$0\"", file};
  auto env = tillerd::process::environment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
  env.push_back("DISPLAY=" + x.display());
  launch.env = env;
  auto xterm = tillerd::process::spawn(launch);
  if (!xterm) throw std::runtime_error("no xterm");
  auto platform = helper::desktop(x.display());
  auto shows = [&] {
    auto pixels = platform->capture();
    if (!pixels) return false;
    const uint8_t* p = &pixels->bytes[size_t(100) * pixels->stride + 100 * 4];
    return p[2] == 0x12 && p[1] == 0x34 && p[0] == 0x56;
  };
  for (auto until = Clock::now() + 20s; !shows() && Clock::now() < until;) std::this_thread::sleep_for(20ms);

  std::string text;
  while (text.size() < 100'000) text += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijk\n";
  text.resize(100'000);
  tillerd::Json actions = tillerd::Json::array(
      {{{"type", "click"}, {"x", 100}, {"y", 100}}, {{"type", "type"}, {"text", text}}});
  tillerd::Json call{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}};
  call["params"] = {{"name", "actions"}, {"arguments", {{"actions", actions}}}};
  int fd = connect_to(*port);
  std::string bytes = request(tillerd::json::compact(call));
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(2s);
  ::close(fd);
  long at_close = file_size(file);
  std::this_thread::sleep_for(1s);
  long second = file_size(file);
  std::this_thread::sleep_for(4s);
  long fifth = file_size(file);
  fmt::print("a type of 100,000 characters into an xterm, its caller gone after 2 s:\n"
             "  {} characters typed before the close; after it, {} more within 1 s and {} within 5 s\n",
             at_close, second - at_close, fifth - at_close);
  ::kill(*xterm, SIGKILL);
  (void)tillerd::process::wait(*xterm);
  std::filesystem::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) program = argv[1];
  // Only some of the parts: any of "idle", "heads", "gone".
  auto part = [&](const char* name) {
    if (argc <= 2) return true;
    for (int i = 2; i < argc; ++i) {
      if (std::string(argv[i]) == name) return true;
    }
    return false;
  };
  // Thousands of connections at once, each a descriptor here.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::signal(SIGPIPE, SIG_IGN);
  fmt::print("{}\n", program);
  if (part("idle")) idle_connections();
  if (part("heads")) endless_heads();
  if (part("gone")) caller_gone();
  return 0;
}
