// A first-in-first-out queue between threads: any number of senders, one or
// more receivers, closed by either side.
//
// Unbounded, sending never waits. Made with a limit, it measures each value
// (the bytes of output it carries, say): a value that measures more than
// nothing waits until what is queued leaves room for it under the limit, so
// a fast sender slows down instead of memory growing; one larger than the
// limit still goes, alone. Values that measure nothing never wait, so a
// reply or a command is never held behind a backlog of output.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tillerd {

template <class T>
class Channel {
 public:
  // What a value counts for against the limit.
  using Measure = std::function<size_t(const T&)>;

  Channel() = default;
  Channel(size_t limit, Measure measure) : limit_(limit), measure_(std::move(measure)) {}

  // False when the channel was closed, before or while waiting for room;
  // the value is dropped.
  bool send(T value) {
    size_t size = measure_ ? measure_(value) : 0;
    {
      std::unique_lock lock(mutex_);
      if (size > 0) room_.wait(lock, [&] { return closed_ || queued_ == 0 || queued_ + size <= limit_; });
      if (closed_) return false;
      queued_ += size;
      items_.push_back({std::move(value), size});
    }
    ready_.notify_one();
    return true;
  }

  // The next value; nothing once the channel is closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  // The next value if there is one now, without waiting.
  std::optional<T> try_receive() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }

  // Waits until a value is there, without taking it; false once the
  // channel is closed and drained.
  bool wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return !items_.empty();
  }

  // Takes every value there is now, without waiting.
  std::deque<T> drain() {
    std::deque<T> out;
    {
      std::lock_guard lock(mutex_);
      for (auto& item : items_) out.push_back(std::move(item.value));
      items_.clear();
      queued_ = 0;
    }
    room_.notify_all();
    return out;
  }

  // Values already sent can still be received; senders waiting for room go.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // What the values queued now measure together.
  size_t queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
  }

 private:
  struct Item {
    T value;
    size_t size;
  };

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.size > 0) {
      queued_ -= item.size;
      lock.unlock();
      room_.notify_all();
    }
    return std::move(item.value);
  }

  size_t limit_ = 0;
  Measure measure_;  // none: unbounded
  mutable std::mutex mutex_;
  std::condition_variable ready_;  // a value arrived, or closed
  std::condition_variable room_;   // a measured value left, or closed
  std::deque<Item> items_;
  size_t queued_ = 0;
  bool closed_ = false;
};

}  // namespace tillerd
