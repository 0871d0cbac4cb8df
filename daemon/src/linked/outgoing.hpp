// A session's outgoing queue: everything the daemon has to say to the
// service waits here for the session's serving loop, the only writer to the
// socket.
//
// Two lanes. The first holds answers, notifications other than terminal
// output, the ping ticks and the reader's word that the connection ended:
// posting there never waits, and what comes from it is bounded by what the
// service asks. The second holds the terminals' streamed output, already
// written out as frames, and is bounded: a terminal that prints faster than
// the service reads waits for room, so its program slows down instead of
// our memory growing. The serving loop takes from the first lane whenever
// it holds anything, so an answer or a ping waits behind at most the frame
// being written, never behind a backlog of output.
//
// Threads: safe from any thread. The one receiver's completion is kept only
// while it waits, so senders that outlive the session (and its context)
// merely find the queue closed. Closing wakes every sender that waits.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "channel.hpp"
#include "error.hpp"
#include "json.hpp"
#include "linked/session.hpp"

namespace tillerd::linked {

// What the serving loop takes from its queue.
struct Tick {};
struct Streamed {
  std::string frame;  // a "surface/output" notification as compact JSON
};
using Event = std::variant<Json, Streamed, Tick, Result<Ended>>;

class Outgoing {
 public:
  // Bytes of streamed frames the second lane holds before senders wait. A
  // frame larger than this still goes, alone.
  static constexpr size_t stream_limit = 1 << 20;

  // Queues an event in the first lane, at once; false once closed.
  bool post(Event event);
  // Queues a streamed frame, waiting while the second lane is full; false
  // once closed (the frame is dropped).
  bool stream(std::string frame);
  // Drops what waits and refuses more; senders waiting for room go.
  void close();

  // Completes with the next event: the first lane's, in the order they were
  // posted, else the next streamed frame.
  template <class Token>
  auto receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(Event)>(
        [this](auto handler) {
          std::unique_lock hold(lock_);
          if (auto event = take(hold)) {
            Waiting<decltype(handler)>(std::move(handler)).wake(std::move(*event));
            return;
          }
          waiter_ = std::make_unique<Waiting<decltype(handler)>>(std::move(handler));
        },
        token);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake(Event event) = 0;
  };
  // A waiting receiver: its completion, and work kept on its executor so
  // that the context does not run dry while it waits.
  template <class Handler>
  struct Waiting : Waiter {
    explicit Waiting(Handler h)
        : handler(std::move(h)),
          work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
    void wake(Event event) override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, [handler = std::move(handler), event = std::move(event)]() mutable {
        std::move(handler)(std::move(event));
      });
      work.reset();
    }
    Handler handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  };

  // The next event, taken under the lock (which it may release); nothing
  // when both lanes are empty.
  std::optional<Event> take(std::unique_lock<std::mutex>& hold);
  // Hands `event` to the waiting receiver, if there is one; releases the lock.
  bool hand_over(std::unique_lock<std::mutex>& hold, Event& event);

  std::mutex lock_;  // before the second lane's own
  std::deque<Event> first_;
  Channel<std::string> streamed_{stream_limit, [](const std::string& frame) { return frame.size(); }};
  std::unique_ptr<Waiter> waiter_;
  bool closed_ = false;
};

}  // namespace tillerd::linked
