#include "linked/outgoing.hpp"

#include "linked/sender.hpp"
#include "surfaces/sink.hpp"

namespace tillerd::linked {

bool Outgoing::hand_over(std::unique_lock<std::mutex>& hold, Event& event) {
  if (!waiter_) return false;
  auto waiter = std::move(waiter_);
  hold.unlock();
  waiter->wake(std::move(event));
  return true;
}

bool Outgoing::post(Event event) {
  std::unique_lock hold(lock_);
  if (closed_) return false;
  // A waiting receiver means both lanes are empty: the event goes straight to it.
  if (!hand_over(hold, event)) first_.push_back(std::move(event));
  return true;
}

bool Outgoing::stream(std::string frame) {
  std::unique_lock hold(lock_);
  room_.wait(hold, [&] {
    return closed_ || streamed_.empty() || streamed_bytes_ + frame.size() <= stream_limit;
  });
  if (closed_) return false;
  Event event = Streamed{std::move(frame)};
  if (hand_over(hold, event)) return true;
  auto& streamed = std::get<Streamed>(event);
  streamed_bytes_ += streamed.frame.size();
  streamed_.push_back(std::move(streamed.frame));
  return true;
}

void Outgoing::close() {
  std::deque<Event> first;
  std::deque<std::string> streamed;
  {
    std::lock_guard hold(lock_);
    closed_ = true;
    first.swap(first_);
    streamed.swap(streamed_);
    streamed_bytes_ = 0;
  }
  room_.notify_all();
  // What waited is freed here, outside the lock.
}

std::optional<Event> Outgoing::take(std::unique_lock<std::mutex>& hold) {
  if (!first_.empty()) {
    Event event = std::move(first_.front());
    first_.pop_front();
    hold.unlock();
    return event;
  }
  if (!streamed_.empty()) {
    Event event = Streamed{std::move(streamed_.front())};
    streamed_.pop_front();
    streamed_bytes_ -= std::get<Streamed>(event).frame.size();
    hold.unlock();
    room_.notify_all();
    return event;
  }
  return std::nullopt;
}

bool Sender::send(Json value) const {
  if (!queue_) return false;
  if (surfaces::is_output(value)) return queue_->stream(json::compact(value));
  return queue_->post(Event(std::move(value)));
}

}  // namespace tillerd::linked
