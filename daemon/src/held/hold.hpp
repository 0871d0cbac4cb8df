#pragma once

#include <optional>
#include <string>

#include "error.hpp"

namespace tillerd::held {

// The holder process: keeps the terminals and serves them on `socket`.
Status hold(const std::optional<std::string>& socket);

}  // namespace tillerd::held
