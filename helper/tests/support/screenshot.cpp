/*
 * Captures the root window of an X display over XCB and writes it as an 8-bit RGB PNG. The
 * connection and the image reply are held by unique_ptrs, so every early return releases them. The
 * PNG writer relies on libpng's setjmp error path to destroy its structures and close the file.
 * Only 24- and 32-bit roots are accepted, and their 4-byte pixels are reordered to RGB one row at
 * a time.
 */
#include "support/screenshot.hpp"

#include <png.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace helper::testing {

bool screenshot(const std::string& display, const std::string& path) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns a connection object even when it fails, so it must be disconnected in
  // every case.
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> closing(connection, xcb_disconnect);
  if (xcb_connection_has_error(connection)) return false;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (screen->root_depth != 24 && screen->root_depth != 32) return false;
  int width = screen->width_in_pixels, height = screen->height_in_pixels;
  auto* image = xcb_get_image_reply(connection,
                                    xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                                  uint16_t(width), uint16_t(height), ~0u),
                                    nullptr);
  if (!image) return false;
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> freeing(image, std::free);
  // 24-bit displays hand out 32 bits a pixel, blue first.
  const uint8_t* pixels = xcb_get_image_data(image);
  // Keeps the row loop below within the reply; a 1280x800 root needs 1280*800*4 = 4096000 bytes.
  if (xcb_get_image_data_length(image) < width * height * 4) return false;

  // The "e" in the mode is glibc's close-on-exec flag.
  FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng longjmps back here on any error in the calls that follow.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(width) * 3);
  for (int y = 0; y < height; ++y) {
    const uint8_t* from = pixels + size_t(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      // Reverses the first three bytes, blue-green-red into red-green-blue, and drops the fourth.
      row[x * 3] = from[x * 4 + 2];
      row[x * 3 + 1] = from[x * 4 + 1];
      row[x * 3 + 2] = from[x * 4];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // fclose's result also reports write errors that were still buffered.
  return std::fclose(file) == 0;
}

}  // namespace helper::testing
