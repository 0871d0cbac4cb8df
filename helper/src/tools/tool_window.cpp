// The window tool: one change to one listed window, then the settled screen.
#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "arguments/arguments.hpp"
#include "screen/screen.hpp"
#include "tools/each_tool.hpp"
#include "tools/sentences.hpp"
#include "tools/tools.hpp"
#include "windows/windows.hpp"

namespace helper::tool {

namespace {

// Decimal digits, maybe after one "+", that fit in 32 bits unsigned.
std::optional<uint32_t> window_id(const std::string& text) {
  // One leading "+" is dropped, but a "-" stays and makes from_chars fail, so negative ids are
  // refused; "+42" gives 42, "4294967296" fails as out of range, and "42x" fails because parsing
  // stops before the end.
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // An empty string or a lone "+" is not an id.
  if (digits.empty()) return std::nullopt;
  uint32_t id = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace

boost::asio::awaitable<Tried<Answer>> window(Platform& platform, const tillerd::Json& arguments) {
  if (!platform.accessibility()) co_return ToolError{sentences::accessibility};
  std::optional<uint32_t> id;
  // A missing window argument, or text that is not an id, leaves id empty, and the call is refused
  // just below.
  if (auto text = arguments::text(arguments, "window")) id = window_id(*text);
  if (!id) co_return ToolError{"window needs a window id, from windows."};
  // The action is not checked here; an empty or unknown one is passed to Windows::change as given.
  std::string action = arguments::text(arguments, "action").value_or("");
  // Taken before the change, so that settled can tell whether the screen changed.
  std::optional<Thumbnail> earlier = Screen::thumbnail(platform);
  Tried<Done> changed = Windows::change(platform, *id, action, arguments);
  if (auto* refusal = std::get_if<ToolError>(&changed)) co_return std::move(*refusal);
  if (auto* error = std::get_if<tillerd::Error>(&changed)) co_return std::move(*error);
  std::string text = fmt::format("Did {} to window {}.", action, *id);
  co_return co_await Tools::settled(platform, arguments, std::move(earlier), std::move(text));
}

}  // namespace helper::tool
