// What the supervision needs of the event loop it runs on: delays, and a
// child whose output is read and whose end is told. Everything a loop calls
// back runs on the loop's one thread, in order of arrival, so `Background`
// needs no lock. The desktop's loop and the tests' virtual clock each
// provide one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace helper {

class Loop {
 public:
  virtual ~Loop() = default;

  // Runs `body` on the loop once `delay` has passed.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> body) = 0;

  // Watches child `pid`, whose standard output is the pipe end `out` (the
  // loop owns it from now on and closes it): `heard` gets the bytes as they
  // come, and `ended` the raw wait status once the child has ended and been
  // reaped, after every byte the child wrote before it ended.
  virtual void watch(pid_t pid, int out, std::function<void(std::string_view)> heard,
                     std::function<void(int status)> ended) = 0;
};

}  // namespace helper
