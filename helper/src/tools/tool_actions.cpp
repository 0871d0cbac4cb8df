// The actions tool.
#include "tools/each_tool.hpp"

namespace helper::tool {

boost::asio::awaitable<Tried<Answer>> actions(Platform&, const tillerd::Json&) {
  co_return ToolError{"The actions tool is not built yet."};
}

}  // namespace helper::tool
