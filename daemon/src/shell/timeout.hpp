// How long the bash tool waits for a command before it goes to the background.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "error.hpp"

namespace tillerd::shell {

inline constexpr uint64_t longest_timeout_ms = 600000;

// Absent: 120 s; up to 600000 ms: that many (0 included); more: an error.
Result<std::chrono::milliseconds> timeout(std::optional<uint64_t> ms);

}  // namespace tillerd::shell
