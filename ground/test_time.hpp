// The one knob tests have on the daemon's clocks: TILLERD_TEST_TIME_SCALE, a
// number above 0 that divides the intervals that would make tests slow
// (pings, silence, back-off, a shell's prompt wait, the holder's idle end).
#pragma once

#include <chrono>
#include <optional>

namespace tillerd {

// The divisor, when the variable holds a number above 0.
std::optional<double> test_time_scale();

// `interval` divided by the divisor, or unchanged.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled_for_tests(std::chrono::duration<Rep, Period> interval) {
  auto divisor = test_time_scale();
  if (!divisor) return interval;
  return std::chrono::duration<Rep, Period>(static_cast<Rep>(interval.count() / *divisor));
}

}  // namespace tillerd
