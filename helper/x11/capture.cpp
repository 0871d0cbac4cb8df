// The screen's picture on X11.
#include <string>

#include "x11/x11_platform.hpp"

namespace helper::x11 {

using tillerd::Error;
using tillerd::Result;

Result<Pixels> X11::capture() {
  Connection x(display_);
  if (!x.open()) return no_display();
  xcb_screen_t* screen = x.screen();
  xcb_generic_error_t* failed = nullptr;
  auto image = reply(xcb_get_image_reply(x.get(),
                                         xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                                       screen->width_in_pixels, screen->height_in_pixels, ~0u),
                                         &failed));
  if (!image) {
    int code = failed ? failed->error_code : 0;
    std::free(failed);
    return Error("the X server refused to give the screen's picture (error " + std::to_string(code) + ")");
  }
  Pixels pixels;
  pixels.width = screen->width_in_pixels;
  pixels.height = screen->height_in_pixels;
  int length = xcb_get_image_data_length(image.get());
  if (pixels.height == 0 || length / pixels.height < pixels.width * 4) {
    return Error("the screen's picture is not 32 bits a pixel");
  }
  pixels.stride = length / pixels.height;
  const uint8_t* data = xcb_get_image_data(image.get());
  pixels.bytes.assign(data, data + length);
  return pixels;
}

}  // namespace helper::x11
