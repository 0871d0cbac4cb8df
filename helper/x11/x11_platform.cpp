// The platform on an X11 display, through XCB. Every question opens its own
// short connection to the display named by DISPLAY: nothing is cached, so a
// display that comes or goes is seen at the next question, and no X state is
// shared between threads. Errors come back per request; there is no error
// handler that could end the process.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/platform.hpp"

namespace helper {
namespace {

using tillerd::Error;
using tillerd::Result;
using tillerd::Status;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* value) {
  return Reply<T>(value, &std::free);
}

// One connection to the display, closed with it.
class Connection {
 public:
  explicit Connection(const std::string& display)
      : connection_(xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr)) {}
  ~Connection() { xcb_disconnect(connection_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const { return xcb_connection_has_error(connection_) == 0; }
  xcb_connection_t* get() const { return connection_; }
  xcb_screen_t* screen() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data; }

 private:
  xcb_connection_t* connection_;
};

Error no_display() { return Error("there is no X display to use (DISPLAY names none that opens)"); }

Error not_yet(const char* what) { return Error(std::string(what) + " is not built yet on X11"); }

class X11 final : public Platform {
 public:
  explicit X11(std::string display) : display_(std::move(display)) {}

  bool accessibility() override {
    Connection x(display_);
    if (!x.open()) return false;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(x.get(), &xcb_test_id);
    return xtest != nullptr && xtest->present;
  }

  bool screen_recording() override {
    Connection x(display_);
    if (!x.open()) return false;
    auto image = reply(xcb_get_image_reply(
        x.get(), xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.screen()->root, 0, 0, 1, 1, ~0u), nullptr));
    return image != nullptr;
  }

  // The root window is the one display; X draws in pixels, one a point.
  Result<Display> display() override {
    Connection x(display_);
    if (!x.open()) return no_display();
    xcb_screen_t* screen = x.screen();
    return Display{Rect{0, 0, double(screen->width_in_pixels), double(screen->height_in_pixels)}, 1};
  }

  Result<Pixels> capture() override {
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

  std::optional<Point> pointer() override {
    Connection x(display_);
    if (!x.open()) return std::nullopt;
    auto where = reply(xcb_query_pointer_reply(x.get(), xcb_query_pointer(x.get(), x.screen()->root), nullptr));
    if (!where) return std::nullopt;
    return Point{double(where->root_x), double(where->root_y)};
  }

  Status move(Point) override { return not_yet("moving the pointer"); }
  Status button(Button, bool, unsigned) override { return not_yet("pressing a button"); }
  Status wheel(int, int, unsigned) override { return not_yet("scrolling"); }
  Status key(const std::string&, bool, unsigned) override { return not_yet("pressing a key"); }
  Status type(std::u32string_view) override { return not_yet("typing"); }
  std::vector<Window> windows() override { return {}; }
  WindowRefusal change(uint32_t, WindowAction, std::optional<Point>, std::optional<Point>) override {
    return WindowRefusal::not_changeable;
  }
  Front front() override { return {}; }
  Status open_address(const std::string&) override { return not_yet("opening a page"); }
  Status open_file(const std::string&) override { return not_yet("opening a file"); }
  Status open_app(const std::string&) override { return not_yet("opening an app"); }

 private:
  std::string display_;  // empty: DISPLAY's
};

}  // namespace

std::shared_ptr<Platform> desktop(const std::string& display) { return std::make_shared<X11>(display); }

}  // namespace helper
