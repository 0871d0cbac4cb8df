// The named keys the agent may press in a terminal, and the bytes each sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tillerd::surfaces {

// The bytes of the key `name` (ASCII letters in any case), or "there is no
// key '{}': ..." with the name lower-cased.
Result<std::string> key_bytes(std::string_view name);

}  // namespace tillerd::surfaces
