/*
 * Turns the bash tool's optional millisecond timeout into a duration: absent gives 120 s, and
 * anything longer than the limit is refused.
 */
#include "shell/timeout.hpp"

#include <fmt/format.h>

namespace tillerd::shell {

Result<std::chrono::milliseconds> timeout(std::optional<uint64_t> ms) {
  if (!ms) return std::chrono::milliseconds(120000);
  // Exactly longest_timeout_ms is still accepted.
  if (*ms > longest_timeout_ms) return Error(fmt::format("the timeout may be at most {} ms", longest_timeout_ms));
  return std::chrono::milliseconds(*ms);
}

}  // namespace tillerd::shell
