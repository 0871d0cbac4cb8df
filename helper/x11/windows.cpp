// The windows on screen, changing them, and what is in front, on X11.
#include "x11/x11_platform.hpp"

namespace helper::x11 {

std::vector<Window> X11::windows() { return {}; }

WindowRefusal X11::change(uint32_t, WindowAction, std::optional<Point>, std::optional<Point>) {
  return WindowRefusal::not_changeable;
}

Front X11::front() { return {}; }

}  // namespace helper::x11
