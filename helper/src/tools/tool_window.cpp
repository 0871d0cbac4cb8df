// The window tool.
#include "tools/each_tool.hpp"

namespace helper::tool {

boost::asio::awaitable<Tried<Answer>> window(Platform&, const tillerd::Json&) {
  co_return ToolError{"The window tool is not built yet."};
}

}  // namespace helper::tool
