// The messages a terminal's emulator thread serves, and the queue that
// carries them.
//
// Output is bounded: the queue holds at most backlog_limit bytes of it, and
// the reader waits for room, so a program printing faster than the emulator
// reads waits on its own writes instead of growing our memory, and a read or
// an attach queued behind the output is answered after at most that much
// (while a person watches, once that much has gone out to the session, which
// the emulator thread waits for when the session's share is full).
// The other messages never wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "channel.hpp"

namespace tillerd::surfaces {

// The sending end of a one-answer reply queue. Dropped without an answer
// (the emulator thread ended first), it closes the queue, so the caller
// waiting on it learns that no answer will come.
template <class T>
class ReplyTo {
 public:
  explicit ReplyTo(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  ReplyTo(ReplyTo&&) noexcept = default;
  ReplyTo& operator=(ReplyTo&& other) noexcept {
    finish();
    channel_ = std::move(other.channel_);
    return *this;
  }
  ~ReplyTo() { finish(); }

  void send(T value) {
    if (channel_) channel_->send(std::move(value));
    finish();
  }

 private:
  void finish() {
    if (channel_) channel_->close();
    channel_.reset();
  }
  std::shared_ptr<Channel<T>> channel_;
};

struct Command {
  struct Output {
    std::string bytes;
  };
  struct Attach {
    ReplyTo<std::pair<std::string, uint64_t>> reply;
  };
  struct Read {
    size_t lines;
    ReplyTo<std::string> reply;
  };
  struct Resize {
    uint16_t cols;
    uint16_t rows;
  };
  struct Stop {};
  std::variant<Output, Attach, Read, Resize, Stop> value;
};

class Commands : public Channel<Command> {
 public:
  static constexpr size_t backlog_limit = 4 << 20;

  Commands() : Channel(backlog_limit, output_bytes) {}

  // Queues a chunk of output, waiting while it would take the backlog past
  // the limit; false once closed (the chunk is dropped). Other messages
  // (`send`) never wait.
  bool send_output(std::string bytes) { return send(Command{Command::Output{std::move(bytes)}}); }
  // Bytes of output queued now.
  size_t backlog() const { return queued(); }

 private:
  static size_t output_bytes(const Command& command) {
    const auto* output = std::get_if<Command::Output>(&command.value);
    return output ? output->bytes.size() : 0;
  }
};

}  // namespace tillerd::surfaces
