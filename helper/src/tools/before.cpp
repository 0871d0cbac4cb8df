#include "tools/each_tool.hpp"

namespace helper::tool {

// No thumbnail yet: the screen's own comes with settling.
std::optional<std::string> before(Platform&) { return std::nullopt; }

}  // namespace helper::tool
