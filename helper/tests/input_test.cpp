// Actions as the events they make, on a recording platform: the order of
// events, the chords and key names, typed text in chunks, and the sentences
// an action fails with.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <xkbcommon/xkbcommon.h>

#include "input/input.hpp"
#include "support/fake_platform.hpp"

namespace helper::testing {
namespace {

using tillerd::Json;

// Runs the action on an io_context of its own; run returns once the coroutine has finished and set
// result.
Tried<Done> perform(FakePlatform& platform, const Json& action) {
  boost::asio::io_context io;
  std::optional<Tried<Done>> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result = co_await Input::perform(platform, action); },
      boost::asio::detached);
  io.run();
  return *result;
}

// The calls that one press makes: the modifier mask held, the key down and up, then nothing held.
std::vector<std::string> press(const std::string& key, unsigned modifiers = 0) {
  return {"hold " + std::to_string(modifiers), "key " + key + " down", "key " + key + " up", "hold 0"};
}

// Appends b to a copy of a, so expected sequences can be built out of presses.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The masks in these cases read as cmd or ctrl 1, shift 2, alt 4 and super 8, with fn adding
// nothing: Alt, SHIFT, fn gives 6.
TEST(Actions, MakeTheirEventsInOrder) {
  std::vector<std::string> drag = {"move 0 0", "hold 2", "button 0 down"};
  // A drag from 0 to 120 moves in 12 steps of 10 pixels with the button down and shift held as
  // mask 2.
  for (int i = 1; i <= 12; ++i) drag.push_back("move " + std::to_string(10 * i) + " 0");
  drag = drag + std::vector<std::string>{"button 0 up", "hold 0"};
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred = hundred + press("a");
  // Scrolling defaults to down by 3. Up and left make the amount negative, an unknown direction
  // scrolls down, and 1e12 is held to 1000. A repeat of 0 presses once and 100000 is held to 100
  // presses. A negative hold time still presses once. Text goes in chunks of 16 UTF-16 units, with
  // each line feed sent as Return.
  struct Case {
    Json action;
    std::vector<std::string> calls;
  } cases[] = {
      {{{"type", "click"}, {"x", 100}, {"y", 200}, {"count", 2}},
       {"move 100 200", "hold 0", "button 0 down", "button 0 up", "button 0 down", "button 0 up", "hold 0"}},
      // Without y, where the pointer is; a right click with cmd held.
      {{{"type", "click"}, {"x", 100}, {"button", "right"}, {"modifiers", {"cmd"}}},
       {"move 7 8", "hold 1", "button 1 down", "button 1 up", "hold 0"}},
      {{{"type", "mouse_down"}, {"button", "middle"}, {"modifiers", {"Alt", "SHIFT", "fn"}}},
       {"move 7 8", "hold 6", "button 2 down", "hold 0"}},
      {{{"type", "move"}, {"x", 3}, {"y", 4}}, {"move 3 4"}},
      {{{"type", "drag"}, {"x", 0}, {"y", 0}, {"to_x", 120}, {"to_y", 0}, {"modifiers", {"shift"}}}, drag},
      {{{"type", "scroll"}}, {"move 7 8", "hold 0", "wheel 3 0", "hold 0"}},
      {{{"type", "scroll"}, {"direction", "up"}, {"amount", 5}}, {"move 7 8", "hold 0", "wheel -5 0", "hold 0"}},
      {{{"type", "scroll"}, {"direction", "left"}, {"amount", 2}}, {"move 7 8", "hold 0", "wheel 0 -2", "hold 0"}},
      {{{"type", "scroll"}, {"direction", "sideways"}, {"amount", 1e12}},
       {"move 7 8", "hold 0", "wheel 1000 0", "hold 0"}},
      {{{"type", "key"}, {"keys", "cmd+shift+t"}}, press("t", 3)},
      {{{"type", "key"}, {"keys", "CMD+S"}}, press("s", 1)},
      {{{"type", "key"}, {"keys", " Down  Down Return "}}, press("Down") + press("Down") + press("Return")},
      {{{"type", "key"}, {"keys", "super+= page_down kp_enter"}, {"repeat", 0}},
       press("equal", 8) + press("Next") + press("KP_Enter")},
      {{{"type", "key"}, {"keys", "a"}, {"repeat", 100000}}, hundred},
      {{{"type", "hold_key"}, {"keys", "ctrl+Return"}, {"duration_ms", -5}}, press("Return", 1)},
      {{{"type", "type"}, {"text", "ab\ncd"}}, {"type ab", "key Return down", "key Return up", "type cd"}},
      {{{"type", "type"}, {"text", std::string(40, 'x')}},
       {"type " + std::string(16, 'x'), "type " + std::string(16, 'x'), "type " + std::string(8, 'x')}},
      // A character of two UTF-16 units goes whole into the next chunk, and
      // the keys bound for what the keyboard lacks are given back.
      {{{"type", "type"}, {"text", std::string(15, 'y') + "\U0001F600\u00e9\n"}},
       {"type " + std::string(15, 'y'), "type \U0001F600\u00e9", "key Return down", "key Return up", "unbind"}},
      {{{"type", "type"}}, {}},
      {{{"type", "wait"}, {"duration_ms", -1}}, {}},
  };
  // A fresh platform per case keeps one case's calls out of the next.
  for (const Case& c : cases) {
    FakePlatform platform;
    // The pointer starts at (7, 8), so actions given no position move there first.
    platform.at = Point{7, 8};
    Tried<Done> result = perform(platform, c.action);
    EXPECT_TRUE(std::holds_alternative<Done>(result)) << c.action.dump();
    EXPECT_EQ(platform.calls(), c.calls) << c.action.dump();
  }
}

// A platform that takes part of a chunk at a time gets the rest after it.
TEST(Actions, TypeWhatThePlatformLeftOver) {
  FakePlatform platform;
  // This platform takes at most three characters per call; the é counts as one character though it
  // is two bytes in UTF-8.
  platform.types_at_most = 3;
  Tried<Done> result = perform(platform, Json{{"type", "type"}, {"text", "abcdefgh\u00e9"}});
  EXPECT_TRUE(std::holds_alternative<Done>(result));
  EXPECT_EQ(platform.calls(), (std::vector<std::string>{"type abc", "type def", "type gh\u00e9", "unbind"}));
}

// Modifiers are read before the type is looked at, so a bad modifier wins over an unknown action.
// Keys are pressed as they are read, so 'a' is down and up before Foo fails. A lone modifier is
// not a key, and the empty part in cmd++a is read as a modifier.
TEST(Actions, FailWithASentence) {
  struct Case {
    Json action;
    std::string message;
    std::vector<std::string> calls;  // made before it failed
  } cases[] = {
      {Json::object(), "There is no action ''.", {}},
      {{{"type", "Click"}}, "There is no action 'Click'.", {}},
      {{{"type", "drag"}, {"x", 1}, {"y", 1}, {"to_x", 5}}, "A drag needs to_x and to_y.", {}},
      {{{"type", "key"}, {"keys", "   "}}, "A key needs keys, such as Return or cmd+s.", {}},
      {{{"type", "key"}}, "A key needs keys, such as Return or cmd+s.", {}},
      {{{"type", "hold_key"}}, "'' names no key.", {}},
      {{{"type", "key"}, {"keys", "cmd+"}}, "'cmd+' names no key.", {}},
      {{{"type", "key"}, {"keys", "shift"}}, "There is no key 'shift'.", {}},
      {{{"type", "key"}, {"keys", "caps+a"}}, "There is no modifier 'caps'.", {}},
      {{{"type", "key"}, {"keys", "cmd++a"}}, "There is no modifier ''.", {}},
      {{{"type", "key"}, {"keys", "a Foo"}}, "There is no key 'Foo'.", press("a")},
      {{{"type", "wait"}, {"modifiers", {"caps"}}}, "There is no modifier 'caps'.", {}},
      {{{"type", "nothing"}, {"modifiers", {"caps"}}}, "There is no modifier 'caps'.", {}},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    Tried<Done> result = perform(platform, c.action);
    ASSERT_TRUE(std::holds_alternative<ToolError>(result)) << c.action.dump();
    EXPECT_EQ(std::get<ToolError>(result).message, c.message) << c.action.dump();
    EXPECT_EQ(platform.calls(), c.calls) << c.action.dump();
  }
}

// Each name in the table must map to a keysym that xkbcommon knows, and chord on the bare name
// must give back that same keysym.
TEST(Keys, EveryNameIsAKeyXKnows) {
  // Eighty names, then f1 to f12.
  ASSERT_EQ(Input::keyCodes().size(), 92u);
  for (const auto& [name, keysym] : Input::keyCodes()) {
    EXPECT_NE(xkb_keysym_from_name(keysym.c_str(), XKB_KEYSYM_NO_FLAGS), XKB_KEY_NoSymbol) << name;
    auto chord = Input::chord(name);
    ASSERT_TRUE(std::holds_alternative<Chord>(chord)) << name;
    EXPECT_EQ(std::get<Chord>(chord).key, keysym);
  }
}

}  // namespace
}  // namespace helper::testing
