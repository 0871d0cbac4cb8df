// The open tool: opens, then watches the window list for a window that was
// not there before, polling every 100 ms for up to five seconds on a timer
// that suspends the call, not a thread.
#include <chrono>
#include <set>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "screen/screen.hpp"
#include "tools/each_tool.hpp"
#include "tools/tools.hpp"
#include "windows/windows.hpp"

namespace helper::tool {

namespace {

constexpr int polls = 50;
constexpr std::chrono::milliseconds poll_every{100};

}  // namespace

boost::asio::awaitable<Tried<Answer>> open(Platform& platform, const tillerd::Json& arguments) {
  std::set<uint32_t> there;
  for (const Window& window : Windows::list(platform)) there.insert(window.id);
  std::optional<Thumbnail> earlier = Screen::thumbnail(platform);
  Tried<Done> opened = Tools::open(platform, arguments);
  if (auto* refusal = std::get_if<ToolError>(&opened)) co_return std::move(*refusal);
  if (auto* error = std::get_if<tillerd::Error>(&opened)) co_return std::move(*error);

  std::string text = "Opened; no new window showed within five seconds, so it may have reused one.";
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int poll = 0; poll < polls; ++poll) {
    timer.expires_after(poll_every);
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::vector<Window> now = Windows::list(platform);
    auto shown = std::find_if(now.begin(), now.end(), [&](const Window& w) { return !there.contains(w.id); });
    if (shown != now.end()) {
      text = fmt::format("Opened; window {} of {} shows.", shown->id, shown->app);
      break;
    }
  }
  co_return co_await Tools::settled(platform, arguments, std::move(earlier), std::move(text));
}

}  // namespace helper::tool
