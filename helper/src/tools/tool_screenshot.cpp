// The screenshot tool.
#include "tools/each_tool.hpp"

namespace helper::tool {

boost::asio::awaitable<Tried<Answer>> screenshot(Platform&, const tillerd::Json&) {
  co_return ToolError{"The screenshot tool is not built yet."};
}

}  // namespace helper::tool
