// What the helper needs of the desktop it runs on, as one small interface.
// The rest of the helper never asks which platform it is on; each platform
// has its own implementation in a folder of its own (x11/), and tests use a
// recording fake.
//
// Positions and sizes are the main display's points, origin at its top
// left. Every member may be called from any thread at any time; none of
// them waits for the screen to change (the tools do that, on timers).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace helper {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The main display: its bounds in points, and pixels per point.
struct Display {
  Rect bounds;
  double scale = 1;
};

// A picture of the whole main display at full resolution: 4 bytes a pixel,
// blue, green, red and one unused (a 32-bit x8r8g8b8 word in little-endian
// order), `stride` bytes a row.
struct Pixels {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> bytes;
};

enum class Button { left, right, middle };

// What type() did: how many characters it typed, and whether keys are bound
// for characters the keyboard lacks.
struct Typed {
  size_t count = 0;
  bool bound = false;
};

// Modifier keys held during a pointer, wheel or key event, as bits.
enum Modifier : unsigned { control = 1, shift = 2, alt = 4, super = 8 };

// One window on screen, front to back in a list.
struct Window {
  uint32_t id = 0;
  int32_t pid = 0;    // its owner's process, or 0 when unknown
  std::string app;    // its owner's name as a person knows it, or empty
  std::string title;  // or empty
  Rect frame;         // decorations included
};

// The least width and height of a frame that is a window a person works
// in, decorations included; a thinner one is a strip (a toolbar, a panel).
inline constexpr double least_window_side = 40;

// `place` moves the frame to `at` and gives it `size`, each when present.
enum class WindowAction { focus, close, minimize, fullscreen, unfullscreen, place };

// Why a window could not be changed.
enum class WindowRefusal { none, not_on_screen, not_changeable, no_close_button };

// How an app to open is named.
enum class AppBy { name, id };

// What is in front of the person; each fact when it is known.
struct Front {
  std::optional<std::string> app;
  std::optional<int32_t> pid;
  std::optional<std::string> bundle_id;
  std::optional<std::string> window;
  std::optional<std::string> url;
  std::optional<std::string> focused;
  std::optional<std::string> selection;  // whole, as the app gives it
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Permissions, asked afresh each time; never a prompt.
  // Whether input events and window changes can be made.
  virtual bool accessibility() = 0;
  // Whether the screen can be read.
  virtual bool screen_recording() = 0;

  // The screen.
  virtual tillerd::Result<Display> display() = 0;
  virtual tillerd::Result<Pixels> capture() = 0;

  // Synthetic input. Pointer and wheel events happen where the pointer is;
  // each event is posted with the modifier keys that hold() holds.
  virtual std::optional<Point> pointer() = 0;
  virtual tillerd::Status move(Point to) = 0;
  virtual tillerd::Status button(Button button, bool down) = 0;
  // Wheel clicks: positive is down and right.
  virtual tillerd::Status wheel(int down, int right) = 0;
  // A key by its key name (an X keysym name such as "Return" or "a").
  virtual tillerd::Status key(const std::string& name, bool down) = 0;
  // Holds exactly these modifier keys (Modifier bits) down from now on;
  // 0 lets go of them all.
  virtual tillerd::Status hold(unsigned modifiers) = 0;
  // Types a few characters of any kind from the front of `text`, each a
  // press and a release, as they are (no modifier held). Characters the
  // keyboard lacks are bound to spare keys and stay bound until unbind().
  // It may type fewer than all when a spare key was used too recently to
  // bind it to another character: the rest go in a later call, after a
  // short wait.
  virtual tillerd::Result<Typed> type(std::u32string_view text) = 0;
  // Gives the keyboard back the keys type() bound, but for those used in
  // the last moments (by a call typing at the same time). Call it once the
  // receiving windows have had time to read the typed keys: a window reads
  // a key through the keyboard as it is when it gets to the key.
  virtual void unbind() = 0;
  // Lets go of every key, modifier and button that input pressed and has not
  // released, and unbinds: for a failed action and for the helper's end.
  virtual void release() = 0;

  // Windows and what is in front.
  // The windows a person works in that are on screen now (shown, not
  // minimised, on the current desktop), front to back, whatever their size.
  virtual std::vector<Window> windows() = 0;
  // Asks for a change of a window; the change itself is not awaited.
  // Without an action, only says whether the window could be changed.
  // A place is the frame's top left corner and a size the whole frame's;
  // where the app allows only some sizes, the frame comes out at the largest
  // of them within that size, or, where that would be thinner than
  // `least_window_side` or than the app's own least, at the least of them
  // beyond it (unless the app allows none).
  virtual WindowRefusal change(uint32_t id, std::optional<WindowAction> action, std::optional<Point> at,
                               std::optional<Point> size) = 0;
  // The name of the app in front, or empty when there is none.
  virtual std::string front_app() = 0;
  virtual Front front() = 0;

  // Opening with the person's own defaults, never awaiting what is opened.
  virtual tillerd::Status open_address(const std::string& url) = 0;
  virtual tillerd::Status open_file(const std::string& path) = 0;
  // An app by its name or by its id (on X11 its desktop entry's); false
  // when no app has that name or id.
  virtual tillerd::Result<bool> open_app(const std::string& app, AppBy by) = 0;
};

// The platform of this build, on `display` (X11: a display name such as
// ":1"), or on the one the environment names when it is empty.
std::shared_ptr<Platform> desktop(const std::string& display = "");

}  // namespace helper
