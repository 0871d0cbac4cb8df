// Synthetic pointer and keyboard input on X11.
#include "x11/x11_platform.hpp"

namespace helper::x11 {

using tillerd::Status;

std::optional<Point> X11::pointer() {
  Connection x(display_);
  if (!x.open()) return std::nullopt;
  auto where = reply(xcb_query_pointer_reply(x.get(), xcb_query_pointer(x.get(), x.screen()->root), nullptr));
  if (!where) return std::nullopt;
  return Point{double(where->root_x), double(where->root_y)};
}

Status X11::move(Point) { return not_yet("moving the pointer"); }
Status X11::button(Button, bool, unsigned) { return not_yet("pressing a button"); }
Status X11::wheel(int, int, unsigned) { return not_yet("scrolling"); }
Status X11::key(const std::string&, bool, unsigned) { return not_yet("pressing a key"); }
Status X11::type(std::u32string_view) { return not_yet("typing"); }

}  // namespace helper::x11
