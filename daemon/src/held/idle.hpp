// The holder's idle watchdog: it ends the holder once it has had neither a
// connection nor a terminal at every check for a whole idle limit.
#pragma once

#include <chrono>
#include <memory>

namespace tillerd::held {

struct Holder;

struct Idle {
  std::chrono::milliseconds check = std::chrono::seconds(5);
  std::chrono::milliseconds limit = std::chrono::seconds(60);

  // The real intervals; when a test sets TILLERD_TEST_TIME_SCALE to a number
  // above 0, each of them divided by it.
  static Idle from_environment();
};

// Watches forever on the calling thread; ends the process when idle.
[[noreturn]] void watch(const std::shared_ptr<Holder>& holder, Idle idle);

}  // namespace tillerd::held
