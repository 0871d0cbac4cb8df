// The open tool.
#include "tools/each_tool.hpp"

namespace helper::tool {

boost::asio::awaitable<Tried<Answer>> open(Platform&, const tillerd::Json&) {
  co_return ToolError{"The open tool is not built yet."};
}

}  // namespace helper::tool
