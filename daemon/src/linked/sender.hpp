// A sender on a session's outgoing queue: the one way to get a JSON value
// written to the service. Safe from any thread, inside the async runtime or
// not. Sending never waits, except for a terminal's streamed output
// ("surface/output"), which waits while the session has its fill of it
// waiting to be written; so stream only from a thread that may wait (a
// terminal's own, or the holder's reply reader), never from the runtime's.
// Once the session has ended, sending fails at once and the value is dropped.
#pragma once

#include <memory>

#include "json.hpp"

namespace tillerd::linked {

class Outgoing;  // the queue, owned by the session

class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Outgoing> queue) : queue_(std::move(queue)) {}

  // Queues a value; false when the session has gone (or the sender is empty).
  bool send(Json value) const;

 private:
  std::shared_ptr<Outgoing> queue_;
};

}  // namespace tillerd::linked
