// The actions tool: pointer and keyboard actions in order, stopping at the
// first that fails, then the settled screen. Whatever a failed action left
// pressed or bound is let go of first. When the caller goes away, the list
// stops at its next event, lets go the same way, and fails without settling:
// nobody reads its answer.
#include <fmt/format.h>

#include "input/input.hpp"
#include "screen/screen.hpp"
#include "arguments/arguments.hpp"
#include "tools/each_tool.hpp"
#include "tools/sentences.hpp"
#include "tools/tools.hpp"

namespace helper::tool {

namespace {

std::string done(Platform& platform, size_t did, size_t of) {
  Point at = platform.pointer().value_or(Point{});
  return fmt::format("Did {} of {} actions. The pointer is at ({}, {}).", did, of, int64_t(at.x), int64_t(at.y));
}

}  // namespace

boost::asio::awaitable<Tried<Answer>> actions(Platform& platform, const tillerd::Json& arguments,
                                              std::stop_token caller) {
  if (!platform.accessibility()) co_return ToolError{sentences::accessibility};
  std::vector<tillerd::Json> list = arguments::objects(arguments, "actions").value_or(std::vector<tillerd::Json>{});
  if (list.empty()) co_return ToolError{"actions needs at least one action."};
  std::optional<Thumbnail> before = Screen::thumbnail(platform);
  for (size_t k = 0; k < list.size(); ++k) {
    Tried<Done> result = Input::stopped();
    if (!caller.stop_requested()) result = co_await Input::perform(platform, list[k], caller);
    if (std::holds_alternative<Done>(result)) continue;
    platform.release();
    if (auto* error = std::get_if<tillerd::Error>(&result)) co_return *error;
    std::string failure = fmt::format("Action {} ({}) failed: {}", k + 1,
                                      arguments::text(list[k], "type").value_or("?"), std::get<ToolError>(result).message);
    std::string text = done(platform, k, list.size());
    Tried<Answer> settled = co_await Tools::settled(platform, arguments, std::move(before), std::move(text));
    if (auto* answer = std::get_if<Answer>(&settled)) {
      answer->text = failure + " " + answer->text;
      answer->failed = true;
    }
    co_return settled;
  }
  std::string text = done(platform, list.size(), list.size());
  co_return co_await Tools::settled(platform, arguments, std::move(before), std::move(text));
}

}  // namespace helper::tool
