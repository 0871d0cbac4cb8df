#pragma once

#include <optional>
#include <string>

#include "error.hpp"

namespace tillerd {
class Runtime;
}

namespace tillerd::linked {

// Registers this computer with the service by a link code and saves the credentials.
Status link(Runtime& runtime, const std::string& server, const std::string& code,
            const std::optional<std::string>& name);

}  // namespace tillerd::linked
