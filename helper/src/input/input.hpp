// One action of the actions tool turned into pointer, wheel and keyboard
// events: the action semantics, the key names, the chord syntax, the
// modifier names and the timing between events. Positions are the screen's
// points, the screenshot's pixels.
//
// Double and triple clicks are presses in quick succession at one place,
// which is how X applications count them; keys are named as xdotool (and X)
// name them. Every wait suspends the calling coroutine on the monotonic
// clock. Input keeps no state but the key-name table, built once.
//
// An action stops at its next event once `stop` is asked to (its caller
// has gone), failing with stopped(); what it pressed stays pressed for the
// caller to let go of, as after any failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json.hpp"
#include "platform/platform.hpp"
#include "platform/tool_error.hpp"

namespace helper {

// A key and the modifiers held with it.
struct Chord {
  std::string key;  // an X keysym name
  unsigned modifiers = 0;
};

struct Input {
  // Longest wait of hold_key and wait, and most repeats of key: no request
  // holds the helper for long.
  static constexpr int64_t longest_wait_ms = 60000;
  static constexpr int64_t most_repeats = 100;
  // Most wheel clicks of one scroll, either way.
  static constexpr int64_t most_wheel_clicks = 1000;

  // Carries out one action object.
  static boost::asio::awaitable<Tried<Done>> perform(Platform& platform, const tillerd::Json& action,
                                                     std::stop_token stop = {});
  // The failure of an action that stopped because its caller has gone.
  static tillerd::Error stopped();
  // The action's point when it has both x and y as whole numbers.
  static std::optional<Point> point(const tillerd::Json& action);
  // "right", "middle", else left.
  static Button mouseButton(const std::optional<std::string>& name);
  // The Modifier bits of these names; fails on a name it does not know.
  static Tried<unsigned> modifierFlags(const std::vector<std::string>& names);
  // "cmd+shift+t": the key last, modifiers before it.
  static Tried<Chord> chord(const std::string& text);
  // Types text: each line feed presses Return.
  static boost::asio::awaitable<Tried<Done>> typeText(Platform& platform, const std::string& text,
                                                      std::stop_token stop = {});
  // Lower-case key names to X keysym names.
  static const std::map<std::string, std::string>& keyCodes();
};

}  // namespace helper
