// Permissions and the display on X11.
#include "x11/x11_platform.hpp"

#include <xcb/xtest.h>

namespace helper {
namespace x11 {

using tillerd::Error;
using tillerd::Result;

Error no_display() { return Error("there is no X display to use (DISPLAY names none that opens)"); }

Error not_yet(const char* what) { return Error(std::string(what) + " is not built yet on X11"); }

bool X11::accessibility() {
  Connection x(display_);
  if (!x.open()) return false;
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(x.get(), &xcb_test_id);
  return xtest != nullptr && xtest->present;
}

bool X11::screen_recording() {
  Connection x(display_);
  if (!x.open()) return false;
  auto image = reply(xcb_get_image_reply(
      x.get(), xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.screen()->root, 0, 0, 1, 1, ~0u), nullptr));
  return image != nullptr;
}

// The root window is the one display; X draws in pixels, one a point.
Result<Display> X11::display() {
  Connection x(display_);
  if (!x.open()) return no_display();
  xcb_screen_t* screen = x.screen();
  return Display{Rect{0, 0, double(screen->width_in_pixels), double(screen->height_in_pixels)}, 1};
}

}  // namespace x11

std::shared_ptr<Platform> desktop(const std::string& display) { return std::make_shared<x11::X11>(display); }

}  // namespace helper
