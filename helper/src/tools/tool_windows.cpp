// The windows tool.
#include "tools/each_tool.hpp"

namespace helper::tool {

boost::asio::awaitable<Tried<Answer>> windows(Platform&, const tillerd::Json&) {
  co_return ToolError{"The windows tool is not built yet."};
}

}  // namespace helper::tool
