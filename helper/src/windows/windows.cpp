#include "windows/windows.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace helper {

using tillerd::Json;

namespace {

// Only whole numbers count (300.0 is 300, as everywhere in the tools): a
// number with a fraction, or one given as text, is no position.
std::optional<int64_t> integer(const Json& frame, const char* name) {
  if (!frame.is_object()) return std::nullopt;
  auto it = frame.find(name);
  if (it == frame.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return it->get<int64_t>();
  }
  if (!it->is_number_float()) return std::nullopt;
  double number = it->get<double>();
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.2e18) return std::nullopt;
  return int64_t(number);
}

std::optional<Point> pair(const Json& frame, const char* first, const char* second) {
  auto a = integer(frame, first);
  auto b = integer(frame, second);
  if (!a || !b) return std::nullopt;
  return Point{double(*a), double(*b)};
}

std::optional<WindowAction> action_named(const std::string& name) {
  if (name == "focus") return WindowAction::focus;
  if (name == "close") return WindowAction::close;
  if (name == "minimize") return WindowAction::minimize;
  if (name == "fullscreen") return WindowAction::fullscreen;
  if (name == "unfullscreen") return WindowAction::unfullscreen;
  if (name == "float") return WindowAction::place;
  return std::nullopt;
}

}  // namespace

std::vector<Window> Windows::list(Platform& platform) {
  std::vector<Window> windows = platform.windows();
  std::erase_if(windows, [](const Window& w) {
    return !(w.frame.width >= least_window_side && w.frame.height >= least_window_side);
  });
  return windows;
}

Json Windows::json(const Window& window) {
  auto whole = [](double value) { return int64_t(std::trunc(value)); };
  return Json{{"id", std::to_string(window.id)}, {"app", window.app},
              {"title", window.title},           {"x", whole(window.frame.x)},
              {"y", whole(window.frame.y)},      {"width", whole(window.frame.width)},
              {"height", whole(window.frame.height)}};
}

Tried<Done> Windows::change(Platform& platform, uint32_t id, const std::string& action, const Json& frame) {
  const Window* found = nullptr;
  std::vector<Window> windows = list(platform);
  for (const Window& window : windows) {
    if (window.id == id) found = &window;
  }
  if (!found) return ToolError{fmt::format("There is no window {} on screen. List them with windows.", id)};
  std::optional<WindowAction> chosen = action_named(action);
  std::optional<Point> at, size;
  if (chosen == WindowAction::place) {
    at = pair(frame, "x", "y");
    size = pair(frame, "width", "height");
    // Never smaller than a listed window, so that a window the agent shrank
    // stays listed and can be floated back.
    if (size) size = Point{std::max(size->x, least_window_side), std::max(size->y, least_window_side)};
  }
  // Whether the window can be changed is known before the action is read,
  // so an unknown action on a window that refuses every change says so.
  switch (platform.change(id, chosen, at, size)) {
    case WindowRefusal::none:
      break;
    case WindowRefusal::not_on_screen:
      return ToolError{fmt::format("There is no window {} on screen. List them with windows.", id)};
    case WindowRefusal::not_changeable:
      return ToolError{fmt::format("{} doesn't let its window {} be changed.", found->app, id)};
    case WindowRefusal::no_close_button:
      return ToolError{"The window has no close button."};
  }
  if (!chosen) return ToolError{fmt::format("There is no window action '{}'.", action)};
  return Done{};
}

}  // namespace helper
