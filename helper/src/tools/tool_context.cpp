// The context tool.
#include "tools/each_tool.hpp"

namespace helper::tool {

boost::asio::awaitable<Tried<Answer>> context(Platform&, const tillerd::Json&) {
  co_return ToolError{"The context tool is not built yet."};
}

}  // namespace helper::tool
