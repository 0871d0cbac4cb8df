// Input.perform: one action object as events.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "arguments/arguments.hpp"
#include "input/input.hpp"
#include "input/pause.hpp"

// Ends the action with the platform's error when a step fails.
#define OR_FAIL(step)                              \
  do {                                             \
    if (auto done = (step); !done) co_return done.error(); \
  } while (0)

namespace helper {

namespace {

using namespace std::chrono_literals;

constexpr int drag_steps = 12;
constexpr auto drag_pause = 12ms;
constexpr auto after_action = 16ms;

std::chrono::milliseconds duration(const tillerd::Json& action, int64_t otherwise) {
  int64_t ms = arguments::whole(action, "duration_ms").value_or(otherwise);
  return std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, Input::longest_wait_ms));
}

// A press and a release of one chord's key, its modifiers held around them.
tillerd::Status press(Platform& platform, const Chord& chord) {
  if (auto held = platform.hold(chord.modifiers); !held) return held;
  if (auto down = platform.key(chord.key, true); !down) return down;
  if (auto up = platform.key(chord.key, false); !up) return up;
  return platform.hold(0);
}

}  // namespace

std::optional<Point> Input::point(const tillerd::Json& action) {
  auto x = arguments::whole(action, "x"), y = arguments::whole(action, "y");
  if (!x || !y) return std::nullopt;
  return Point{double(*x), double(*y)};
}

tillerd::Error Input::stopped() { return tillerd::Error("the action stopped: its caller has gone"); }

boost::asio::awaitable<Tried<Done>> Input::perform(Platform& platform, const tillerd::Json& action,
                                                   std::stop_token stop) {
  std::string type = arguments::text(action, "type").value_or("");
  Point at = point(action).value_or(platform.pointer().value_or(Point{}));
  Button button = mouseButton(arguments::text(action, "button"));
  Tried<unsigned> flags_read = modifierFlags(arguments::texts(action, "modifiers").value_or(std::vector<std::string>{}));
  if (auto* refusal = std::get_if<ToolError>(&flags_read)) co_return *refusal;
  unsigned flags = std::get<unsigned>(flags_read);

  if (type == "move") {
    OR_FAIL(platform.move(at));
  } else if (type == "click") {
    int64_t count = std::clamp<int64_t>(arguments::whole(action, "count").value_or(1), 1, 3);
    OR_FAIL(platform.move(at));
    OR_FAIL(platform.hold(flags));
    // No pause between them: X applications count presses in quick
    // succession at one place as a double or triple click.
    for (int64_t k = 1; k <= count; ++k) {
      OR_FAIL(platform.button(button, true));
      OR_FAIL(platform.button(button, false));
    }
    OR_FAIL(platform.hold(0));
  } else if (type == "mouse_down" || type == "mouse_up") {
    // X presses a button where the pointer is: it goes to the point first.
    OR_FAIL(platform.move(at));
    OR_FAIL(platform.hold(flags));
    OR_FAIL(platform.button(button, type == "mouse_down"));
    OR_FAIL(platform.hold(0));
  } else if (type == "drag") {
    auto to_x = arguments::whole(action, "to_x"), to_y = arguments::whole(action, "to_y");
    if (!to_x || !to_y) co_return ToolError{"A drag needs to_x and to_y."};
    Point to{double(*to_x), double(*to_y)};
    OR_FAIL(platform.move(at));
    OR_FAIL(platform.hold(flags));
    OR_FAIL(platform.button(Button::left, true));
    for (int i = 1; i <= drag_steps; ++i) {
      if (stop.stop_requested()) co_return stopped();
      OR_FAIL(platform.move(Point{at.x + (to.x - at.x) * i / drag_steps, at.y + (to.y - at.y) * i / drag_steps}));
      co_await pause(drag_pause);
    }
    // The last step ends at the target, where the button is let go of.
    OR_FAIL(platform.button(Button::left, false));
    OR_FAIL(platform.hold(0));
  } else if (type == "scroll") {
    int64_t amount =
        std::clamp<int64_t>(arguments::whole(action, "amount").value_or(3), -most_wheel_clicks, most_wheel_clicks);
    std::string direction = arguments::text(action, "direction").value_or("down");
    int down = 0, right = 0;
    if (direction == "up") down = int(-amount);
    else if (direction == "left") right = int(-amount);
    else if (direction == "right") right = int(amount);
    else down = int(amount);
    OR_FAIL(platform.move(at));
    OR_FAIL(platform.hold(flags));
    OR_FAIL(platform.wheel(down, right));
    OR_FAIL(platform.hold(0));
  } else if (type == "type") {
    std::string text = arguments::text(action, "text").value_or("");
    Tried<Done> typed = co_await typeText(platform, text, stop);
    if (!std::holds_alternative<Done>(typed)) co_return typed;
  } else if (type == "key") {
    std::vector<std::string> pieces;
    std::string keys = arguments::text(action, "keys").value_or("");
    for (size_t start = 0; start <= keys.size();) {
      size_t blank = std::min(keys.find(' ', start), keys.size());
      if (blank > start) pieces.push_back(keys.substr(start, blank - start));
      start = blank + 1;
    }
    if (pieces.empty()) co_return ToolError{"A key needs keys, such as Return or cmd+s."};
    int64_t repeat = std::clamp<int64_t>(arguments::whole(action, "repeat").value_or(1), 1, most_repeats);
    for (int64_t n = 0; n < repeat; ++n) {
      for (const std::string& piece : pieces) {
        if (stop.stop_requested()) co_return stopped();
        Tried<Chord> parsed = chord(piece);
        if (auto* refusal = std::get_if<ToolError>(&parsed)) co_return *refusal;
        OR_FAIL(press(platform, std::get<Chord>(parsed)));
      }
    }
  } else if (type == "hold_key") {
    Tried<Chord> parsed = chord(arguments::text(action, "keys").value_or(""));
    if (auto* refusal = std::get_if<ToolError>(&parsed)) co_return *refusal;
    const Chord& held = std::get<Chord>(parsed);
    OR_FAIL(platform.hold(held.modifiers));
    OR_FAIL(platform.key(held.key, true));
    std::chrono::milliseconds held_for = duration(action, 500);
    co_await pause(held_for, stop);
    if (stop.stop_requested()) co_return stopped();
    OR_FAIL(platform.key(held.key, false));
    OR_FAIL(platform.hold(0));
  } else if (type == "wait") {
    std::chrono::milliseconds waited = duration(action, 1000);
    co_await pause(waited, stop);
    if (stop.stop_requested()) co_return stopped();
  } else {
    co_return ToolError{fmt::format("There is no action '{}'.", type)};
  }
  co_await pause(after_action);
  co_return Done{};
}

}  // namespace helper
