// A sender on a session's outgoing queue: the one way to get a JSON value
// written to the service. The queue is unbounded, so sending never waits,
// and it is safe from any thread, inside the async runtime or not. Once the
// session has ended, sending fails and the value is dropped.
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
