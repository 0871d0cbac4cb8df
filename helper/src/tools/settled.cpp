// Tools.settled: the end of every acting tool. Waits for the screen to
// settle, says whether it changed since `before`, and adds the settled
// screen's picture when asked for and allowed.
#include "screen/screen.hpp"
#include "arguments/arguments.hpp"
#include "tools/tools.hpp"

namespace helper {

boost::asio::awaitable<Tried<Answer>> Tools::settled(Platform& platform, const tillerd::Json& arguments,
                                                     std::optional<std::string> before, std::string text) {
  int64_t settle_ms = arguments::whole(arguments, "settle_ms").value_or(300);
  bool changed = co_await Screen::settle(platform, settle_ms, std::move(before));
  text += changed ? " The screen changed." : " The screen did not change.";
  Answer answer;
  answer.text = std::move(text);
  if (arguments::boolean(arguments, "screenshot").value_or(false) && platform.screen_recording()) {
    Tried<Screenshot> shot = Screen::screenshot(platform, std::nullopt);
    if (auto* refusal = std::get_if<ToolError>(&shot)) co_return *refusal;
    if (auto* error = std::get_if<tillerd::Error>(&shot)) co_return *error;
    answer.image = std::move(std::get<Screenshot>(shot).jpeg);
  }
  co_return answer;
}

}  // namespace helper
