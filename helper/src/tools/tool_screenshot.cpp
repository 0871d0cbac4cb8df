// The screenshot tool: waits for the screen to settle, then takes it whole
// or a region of it.
#include <fmt/format.h>

#include "screen/screen.hpp"
#include "arguments/arguments.hpp"
#include "tools/each_tool.hpp"
#include "tools/sentences.hpp"

namespace helper::tool {

boost::asio::awaitable<Tried<Answer>> screenshot(Platform& platform, const tillerd::Json& arguments) {
  if (!platform.screen_recording()) co_return ToolError{sentences::screen_recording};
  int64_t settle_ms = arguments::whole(arguments, "settle_ms").value_or(300);
  std::optional<Thumbnail> since;  // only the waiting counts
  (void)co_await Screen::settle(platform, settle_ms, std::move(since));
  auto region = arguments::wholes(arguments, "region");
  Tried<Screenshot> shot = Screen::screenshot(platform, region);
  if (auto* refusal = std::get_if<ToolError>(&shot)) co_return *refusal;
  if (auto* error = std::get_if<tillerd::Error>(&shot)) co_return *error;
  Screenshot& picture = std::get<Screenshot>(shot);
  // A list of other than four numbers is no region: the picture is the
  // whole screen, and the text says so.
  std::string text = region && region->size() == 4
                         ? fmt::format("The region [{}], enlarged to {}\u00d7{}; positions are still the full screen's.",
                                       fmt::join(*region, ", "), picture.width, picture.height)
                         : fmt::format("The screen, {}\u00d7{}.", picture.width, picture.height);
  co_return Answer{std::move(text), std::move(picture.jpeg), std::nullopt, false};
}

}  // namespace helper::tool
