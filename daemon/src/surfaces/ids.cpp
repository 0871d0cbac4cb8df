/*
 * Builds terminal ids from a clock reading and a shared counter.
 */
#include "surfaces/ids.hpp"

#include <fmt/format.h>

namespace tillerd::surfaces {

std::string terminal_id(uint64_t nanoseconds, uint64_t counter) {
  return fmt::format("t{:x}{}", nanoseconds % 0xFFFFFFFFFFull, counter);
}

std::string free_id(uint64_t nanoseconds, std::atomic<uint64_t>& counter,
                    const std::function<bool(const std::string&)>& taken) {
  // The counter moves on once per attempt, including attempts that were rejected, so concurrent
  // callers never try the same counter value.
  for (;;) {
    std::string id = terminal_id(nanoseconds, counter.fetch_add(1));
    if (!taken(id)) return id;
  }
}

}  // namespace tillerd::surfaces
