/*
 * Keeps a mutex-guarded queue with two condition variables: `ready_` wakes the receiver and
 * `room_` wakes output senders that are waiting for the byte backlog to shrink. Once the queue is
 * closed, sends are refused, but receive still drains what was queued.
 */
#include "surfaces/commands.hpp"

namespace tillerd::surfaces {

bool Commands::send(Command command) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(command));
  }
  ready_.notify_one();
  return true;
}

bool Commands::send_output(std::string bytes) {
  {
    std::unique_lock lock(mutex_);
    // An empty backlog always admits a chunk, so a single chunk larger than backlog_limit goes
    // through instead of waiting forever.
    room_.wait(lock, [&] { return closed_ || backlog_ + bytes.size() <= backlog_limit || backlog_ == 0; });
    if (closed_) return false;
    backlog_ += bytes.size();
    items_.push_back(Command{Command::Output{std::move(bytes)}});
  }
  ready_.notify_one();
  return true;
}

std::optional<Command> Commands::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Gives nothing only when the queue is closed and fully drained.
  if (items_.empty()) return std::nullopt;
  Command command = std::move(items_.front());
  items_.pop_front();
  if (auto* output = std::get_if<Command::Output>(&command.value)) {
    backlog_ -= output->bytes.size();
    // Unlocks before notify_all, so the woken senders can take the mutex at once.
    lock.unlock();
    room_.notify_all();
  }
  return command;
}

void Commands::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
}

size_t Commands::backlog() const {
  std::lock_guard lock(mutex_);
  return backlog_;
}

}  // namespace tillerd::surfaces
