// What the stand-in's public objects share with its I/O thread: the state
// behind a `Service` and behind each `Connection`, and whether posting to
// the I/O thread is still allowed. The lock order is the service's lock,
// then a connection's, never the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "service.hpp"

namespace standin {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the running service shares with its connections: whether posting to
// the I/O thread is still allowed.
struct Running {
  std::mutex lock;
  bool on = true;
  net::io_context* io = nullptr;

  template <class F>
  void post(F&& f) {
    std::lock_guard hold(lock);
    if (on) net::post(*io, std::forward<F>(f));
  }
};

struct Connection::Inner {
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::deque<std::string> texts;
  std::vector<Clock::time_point> pings;
  bool gone = false;
  std::string authorization;
  std::atomic<int64_t> ids{0};
  std::shared_ptr<Running> running;
  // Set by the peer; run on the I/O thread.
  std::function<void(std::string)> send;
  std::function<void(std::optional<websocket::close_reason>)> close;
  std::function<void()> drop;
  std::function<void()> silence;
  std::function<void(bool)> pause;

  void arrived(std::string text) {
    {
      std::lock_guard hold(lock);
      texts.push_back(std::move(text));
    }
    changed.notify_all();
  }
  void ended() {
    {
      std::lock_guard hold(lock);
      gone = true;
    }
    changed.notify_all();
  }
};

struct Service::Inner {
  net::io_context io{1};
  std::shared_ptr<Running> running = std::make_shared<Running>();
  tcp::acceptor acceptor{io};
  std::optional<net::ssl::context> tls;
  std::thread thread;

  mutable std::mutex lock;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Connection>> fresh;
  std::shared_ptr<Connection> latest;
  size_t openings = 0;
  int refuse = 0;
  bool stall = false;
  uint16_t close_code = 0;  // close every connection as it opens
  std::string close_reason;
  struct Scripted {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::optional<Scripted> link_answer;
  std::vector<Json> link_requests;
  std::vector<std::shared_ptr<void>> stalled;  // sockets kept open without an answer
  std::vector<int> kept;                       // sockets of silent connections

  ~Inner() {
    for (int fd : kept) ::close(fd);
  }
};

// Tells the person watching, when there is one.
inline void say(const Options& options, const std::string& line) {
  if (options.print) options.print(line);
}

}  // namespace standin
