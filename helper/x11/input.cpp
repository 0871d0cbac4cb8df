// Synthetic pointer and keyboard input on X11, through XTest: the events go
// through the server as if from a real device, to whichever window the
// pointer or the keyboard focus is on.
//
// Keys are pressed by keycode; a key name or a character is found on the
// keyboard map (at its first or, with Shift, its second level). A character
// the map lacks is bound to a spare keycode, one the map leaves empty. A
// window reads a key through the map as it is when it gets to the key, not
// as it was when the key was pressed (Xlib takes up a changed map as soon
// as it reads the change off the wire), so a keycode is never bound anew
// while a key just pressed with it may be unread: the characters of one
// call each get a keycode of their own, a character already bound keeps its
// keycode, the keycode used longest ago is the one taken again, and none is
// taken again within `unread_for` of its last use; type() then stops short
// and the caller types the rest a little later. The bindings stay until
// unbind(), which the caller makes once the windows have had time to read
// the keys.
//
// The Typist keeps one connection and remembers what it holds pressed and
// what it bound, behind one lock, so that release() can let go of all of it
// whatever happened in between.
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "x11/x11_platform.hpp"

namespace helper::x11 {

using tillerd::Error;
using tillerd::Result;
using tillerd::Status;

namespace {

// The keyboard map as the server has it now.
struct Map {
  xcb_keycode_t first = 0;
  int per_keycode = 0;
  std::vector<xcb_keysym_t> keysyms;  // per_keycode a keycode, from `first`

  int count() const { return per_keycode ? int(keysyms.size()) / per_keycode : 0; }
  xcb_keysym_t at(int index, int level) const { return keysyms[size_t(index) * per_keycode + level]; }
  bool empty(int index) const {
    for (int level = 0; level < per_keycode; ++level) {
      if (at(index, level) != XCB_NO_SYMBOL) return false;
    }
    return true;
  }
};

// Where a keysym is: its keycode and whether Shift reaches it.
struct Place {
  xcb_keycode_t keycode = 0;
  bool shifted = false;
};

using Clock = std::chrono::steady_clock;

// How long a window may take to read a key it was sent, before the keycode
// that made it may be bound to another character.
constexpr auto unread_for = std::chrono::milliseconds(250);

constexpr struct {
  unsigned bit;
  xcb_keysym_t keysym;
} modifier_keys[] = {
    {Modifier::control, XKB_KEY_Control_L},
    {Modifier::shift, XKB_KEY_Shift_L},
    {Modifier::alt, XKB_KEY_Alt_L},
    {Modifier::super, XKB_KEY_Super_L},
};

}  // namespace

struct Typist {
  explicit Typist(std::string display) : display(std::move(display)) {}

  // A binding of a spare keycode: what it held before, and when it was last
  // used.
  struct Binding {
    std::vector<xcb_keysym_t> before;
    xcb_keysym_t keysym = 0;
    Clock::time_point used;
  };

  std::mutex mutex;
  std::string display;
  std::unique_ptr<Connection> connection;
  std::set<xcb_keycode_t> keys_down;
  std::set<uint8_t> buttons_down;
  unsigned held = 0;  // modifier bits
  std::map<xcb_keycode_t, Binding> bindings;

  // The connection, opened again if it broke (what it held went with the
  // server, or will be let go of by the server's next client).
  Result<xcb_connection_t*> open() {
    if (connection && !connection->open()) {
      connection.reset();
      keys_down.clear();
      buttons_down.clear();
      held = 0;
      bindings.clear();
    }
    if (!connection) {
      auto opened = std::make_unique<Connection>(display);
      if (!opened->open()) return no_display();
      const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(opened->get(), &xcb_test_id);
      if (!xtest || !xtest->present) return Error("the X server has no XTest extension to make input with");
      connection = std::move(opened);
    }
    // Events nobody asked for (the server tells every client of map
    // changes) are dropped so they do not pile up.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection->get())) std::free(event);
    return connection->get();
  }

  xcb_window_t root() const { return connection->screen()->root; }

  void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    xcb_test_fake_input(connection->get(), type, detail, XCB_CURRENT_TIME, root(), x, y, 0);
  }

  // Waits until the server has handled everything sent so far.
  Status sync() {
    auto focus = reply(xcb_get_input_focus_reply(connection->get(), xcb_get_input_focus(connection->get()), nullptr));
    if (!focus) return Error("the X display went away");
    return {};
  }

  Result<Map> map() {
    const xcb_setup_t* setup = xcb_get_setup(connection->get());
    Map m;
    m.first = setup->min_keycode;
    auto got = reply(xcb_get_keyboard_mapping_reply(
        connection->get(),
        xcb_get_keyboard_mapping(connection->get(), setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
        nullptr));
    if (!got) return Error("the X server gave no keyboard map");
    m.per_keycode = got->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(got.get());
    m.keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(got.get()));
    return m;
  }

  static std::optional<Place> find(const Map& m, xcb_keysym_t keysym) {
    for (int level = 0; level < std::min(2, m.per_keycode); ++level) {
      for (int index = 0; index < m.count(); ++index) {
        if (m.at(index, level) == keysym) return Place{xcb_keycode_t(m.first + index), level == 1};
      }
    }
    return std::nullopt;
  }

  // Binds `keysym` to a spare keycode other than those in `busy`; nothing
  // when every spare one was used too recently to bind anew (unless
  // `hurried`).
  Result<std::optional<xcb_keycode_t>> bind(Map& m, xcb_keysym_t keysym, const std::set<xcb_keycode_t>& busy,
                                            bool hurried = false) {
    std::optional<xcb_keycode_t> chosen;
    for (int index = 0; index < m.count() && !chosen; ++index) {
      auto keycode = xcb_keycode_t(m.first + index);
      if (m.empty(index) && !bindings.contains(keycode) && !keys_down.contains(keycode)) chosen = keycode;
    }
    // Keys already bound come free in time, even those this call types with.
    bool spare = chosen.has_value() || !bindings.empty();
    if (!chosen) {
      // The one used longest ago.
      for (const auto& [keycode, binding] : bindings) {
        if (busy.contains(keycode) || keys_down.contains(keycode)) continue;
        if (!hurried && Clock::now() - binding.used < unread_for) continue;
        if (!chosen || binding.used < bindings[*chosen].used) chosen = keycode;
      }
    }
    if (!spare) return Error("the keyboard has no spare key left to type with");
    if (!chosen) return std::optional<xcb_keycode_t>();
    int index = *chosen - m.first;
    auto [binding, fresh] = bindings.try_emplace(*chosen);
    if (fresh) {
      binding->second.before.assign(m.keysyms.begin() + ptrdiff_t(index) * m.per_keycode,
                                    m.keysyms.begin() + ptrdiff_t(index + 1) * m.per_keycode);
    }
    binding->second.keysym = keysym;
    std::vector<xcb_keysym_t> keysyms(size_t(m.per_keycode), XCB_NO_SYMBOL);
    // Both levels, so that the character comes out whatever Shift does.
    for (int level = 0; level < std::min(2, m.per_keycode); ++level) keysyms[size_t(level)] = keysym;
    xcb_change_keyboard_mapping(connection->get(), 1, *chosen, uint8_t(m.per_keycode), keysyms.data());
    std::copy(keysyms.begin(), keysyms.end(), m.keysyms.begin() + ptrdiff_t(index) * m.per_keycode);
    return chosen;
  }

  void press(xcb_keycode_t keycode, bool down) {
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
    if (down) keys_down.insert(keycode);
    else keys_down.erase(keycode);
  }

  Result<xcb_keycode_t> keycode_of(Map& m, xcb_keysym_t keysym) {
    if (auto place = find(m, keysym)) return place->keycode;
    auto bound = bind(m, keysym, {}, true);
    if (!bound) return bound.error();
    return **bound;
  }

  Status key(const std::string& name, bool down) {
    std::lock_guard lock(mutex);
    auto c = open();
    if (!c) return c.error();
    xcb_keysym_t keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (keysym == XKB_KEY_NoSymbol) return Error("X knows no key named " + name);
    auto m = map();
    if (!m) return m.error();
    auto keycode = keycode_of(*m, keysym);
    if (!keycode) return keycode.error();
    if (auto found = bindings.find(*keycode); found != bindings.end()) found->second.used = Clock::now();
    press(*keycode, down);
    return sync();
  }

  Status hold(unsigned modifiers) {
    std::lock_guard lock(mutex);
    auto c = open();
    if (!c) return c.error();
    if (modifiers == held) return {};
    auto m = map();
    if (!m) return m.error();
    for (const auto& modifier : modifier_keys) {
      bool want = modifiers & modifier.bit, have = held & modifier.bit;
      if (want == have) continue;
      auto keycode = keycode_of(*m, modifier.keysym);
      if (!keycode) return keycode.error();
      press(*keycode, want);
      held ^= modifier.bit;
    }
    return sync();
  }

  Result<Typed> type(std::u32string_view text) {
    std::lock_guard lock(mutex);
    auto c = open();
    if (!c) return c.error();
    auto m = map();
    if (!m) return m.error();
    auto shift = keycode_of(*m, XKB_KEY_Shift_L);
    if (!shift) return shift.error();
    std::set<xcb_keycode_t> busy;  // keycodes this call types with
    std::vector<Place> places;
    size_t count = 0;
    for (; count < text.size(); ++count) {
      xcb_keysym_t keysym = xkb_utf32_to_keysym(uint32_t(text[count]));
      if (keysym == XKB_KEY_NoSymbol) continue;  // a control character no key makes
      auto place = find(*m, keysym);
      if (!place) {
        auto bound = bind(*m, keysym, busy);
        if (!bound) return bound.error();
        if (!*bound) break;  // the rest after a while
        place = Place{**bound, false};
      }
      if (auto found = bindings.find(place->keycode); found != bindings.end()) found->second.used = Clock::now();
      busy.insert(place->keycode);
      places.push_back(*place);
    }
    for (const Place& place : places) {
      if (place.shifted) press(*shift, true);
      press(place.keycode, true);
      press(place.keycode, false);
      if (place.shifted) press(*shift, false);
    }
    if (auto synced = sync(); !synced) return synced.error();
    return Typed{count, !bindings.empty()};
  }

  // Gives back the bound keys: all of them, or those not used lately (a
  // call typing at the same time keeps its own).
  void unbind_locked(bool all) {
    if (bindings.empty() || !connection || !connection->open()) {
      bindings.clear();
      return;
    }
    auto now = Clock::now();
    for (auto it = bindings.begin(); it != bindings.end();) {
      if (!all && now - it->second.used < unread_for) {
        ++it;
        continue;
      }
      xcb_change_keyboard_mapping(connection->get(), 1, it->first, uint8_t(it->second.before.size()),
                                  it->second.before.data());
      it = bindings.erase(it);
    }
    (void)sync();
  }

  void unbind() {
    std::lock_guard lock(mutex);
    unbind_locked(false);
  }

  void release() {
    std::lock_guard lock(mutex);
    if (!connection || !connection->open()) return;
    for (uint8_t button : buttons_down) fake(XCB_BUTTON_RELEASE, button);
    for (xcb_keycode_t keycode : keys_down) fake(XCB_KEY_RELEASE, keycode);
    buttons_down.clear();
    keys_down.clear();
    held = 0;
    (void)sync();
    unbind_locked(true);
  }

  Status move(Point to) {
    std::lock_guard lock(mutex);
    auto c = open();
    if (!c) return c.error();
    auto coordinate = [](double value) { return int16_t(std::clamp(std::lround(value), -32768L, 32767L)); };
    fake(XCB_MOTION_NOTIFY, 0, coordinate(to.x), coordinate(to.y));
    return sync();
  }

  // X's pointer buttons: 1 left, 2 middle, 3 right; the wheel is 4 up,
  // 5 down, 6 left and 7 right, a press and a release a click.
  Status click(uint8_t button, bool down) {
    fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
    if (down) buttons_down.insert(button);
    else buttons_down.erase(button);
    return {};
  }

  Status button(Button which, bool down) {
    std::lock_guard lock(mutex);
    auto c = open();
    if (!c) return c.error();
    uint8_t number = which == Button::left ? 1 : which == Button::middle ? 2 : 3;
    (void)click(number, down);
    return sync();
  }

  Status wheel(int down, int right) {
    std::lock_guard lock(mutex);
    auto c = open();
    if (!c) return c.error();
    auto turn = [&](int clicks, uint8_t forward, uint8_t back) {
      uint8_t button = clicks > 0 ? forward : back;
      for (long i = 0; i < std::abs(long(clicks)); ++i) {
        (void)click(button, true);
        (void)click(button, false);
      }
    };
    turn(down, 5, 4);
    turn(right, 7, 6);
    return sync();
  }
};

std::shared_ptr<Typist> typist(const std::string& display) { return std::make_shared<Typist>(display); }

std::optional<Point> X11::pointer() {
  Connection x(display_);
  if (!x.open()) return std::nullopt;
  auto where = reply(xcb_query_pointer_reply(x.get(), xcb_query_pointer(x.get(), x.screen()->root), nullptr));
  if (!where) return std::nullopt;
  return Point{double(where->root_x), double(where->root_y)};
}

Status X11::move(Point to) { return typist_->move(to); }
Status X11::button(Button which, bool down) { return typist_->button(which, down); }
Status X11::wheel(int down, int right) { return typist_->wheel(down, right); }
Status X11::key(const std::string& name, bool down) { return typist_->key(name, down); }
Status X11::hold(unsigned modifiers) { return typist_->hold(modifiers); }
Result<Typed> X11::type(std::u32string_view text) { return typist_->type(text); }
void X11::unbind() { typist_->unbind(); }
void X11::release() { typist_->release(); }

}  // namespace helper::x11
