// A loop for testing the supervision on a virtual clock: children are real
// processes whose output and end arrive in real time, while delays pass
// only when the test moves the clock on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "background/loop.hpp"

namespace helper::testing {

using namespace std::chrono_literals;

class VirtualLoop final : public Loop {
 public:
  ~VirtualLoop() override;

  void after(std::chrono::milliseconds delay, std::function<void()> body) override;
  void watch(pid_t pid, int out, std::function<void(std::string_view)> heard,
             std::function<void(int status)> ended) override;

  // Moves the clock on by `by`, running every delay that falls due, in order.
  void advance(std::chrono::milliseconds by);
  // The delays still to come, from now, soonest first.
  std::vector<std::chrono::milliseconds> pending() const;
  // Serves the children's output and ends until `done` holds; false when
  // it still does not after `limit` of real time.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);
  // The children watched now.
  std::vector<pid_t> children() const;

 private:
  struct Timer {
    std::chrono::milliseconds at;
    unsigned order;
    std::function<void()> body;
  };
  struct Child {
    pid_t pid;
    int out;
    int ending;  // a pidfd, readable once the child has ended
    std::function<void(std::string_view)> heard;
    std::function<void(int)> ended;
  };
  void serve(std::chrono::milliseconds wait);
  void drain(Child& child);

  std::chrono::milliseconds now_{0};
  unsigned order_ = 0;
  std::vector<Timer> timers_;
  std::vector<Child> children_;
};

}  // namespace helper::testing
