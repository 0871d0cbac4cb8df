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
  // Waits for room with no lock of ours held.
  if (!streamed_.send(std::move(frame))) return false;
  std::unique_lock hold(lock_);
  if (closed_) return false;  // dropped with the rest
  // A waiting receiver found both lanes empty: the frame goes straight to
  // it, unless it has already taken it itself.
  if (!waiter_) return true;
  auto next = streamed_.try_receive();
  if (!next) return true;
  Event event = Streamed{std::move(*next)};
  hand_over(hold, event);
  return true;
}

void Outgoing::close() {
  std::deque<Event> first;
  {
    std::lock_guard hold(lock_);
    closed_ = true;
    first.swap(first_);
  }
  // Senders waiting for room go; what waited is freed here, outside the lock.
  streamed_.close();
  (void)streamed_.drain();
}

std::optional<Event> Outgoing::take(std::unique_lock<std::mutex>& hold) {
  if (!first_.empty()) {
    Event event = std::move(first_.front());
    first_.pop_front();
    hold.unlock();
    return event;
  }
  if (auto frame = streamed_.try_receive()) {
    hold.unlock();
    return Event(Streamed{std::move(*frame)});
  }
  return std::nullopt;
}

bool Sender::send(Json value) const {
  if (!queue_) return false;
  if (surfaces::is_output(value)) return queue_->stream(json::compact(value));
  return queue_->post(Event(std::move(value)));
}

}  // namespace tillerd::linked
