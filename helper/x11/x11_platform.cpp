// The platform on an X11 display, through XCB. Every question opens its own
// short connection to the display named by DISPLAY: nothing is cached, so a
// display that comes or goes is seen at the next question, and no X state is
// shared between threads.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

#include "tools/platform.hpp"

namespace helper {
namespace {

// One connection to the display, closed with it.
class Display {
 public:
  Display() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~Display() { xcb_disconnect(connection_); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  bool open() const { return connection_ != nullptr && xcb_connection_has_error(connection_) == 0; }
  xcb_connection_t* get() const { return connection_; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }

 private:
  xcb_connection_t* connection_;
};

class X11 final : public Platform {
 public:
  bool accessibility() override {
    Display display;
    if (!display.open()) return false;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(display.get(), &xcb_test_id);
    return xtest != nullptr && xtest->present;
  }

  bool screen_recording() override {
    Display display;
    if (!display.open()) return false;
    auto cookie = xcb_get_image(display.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, display.root(), 0, 0, 1, 1, ~0u);
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(display.get(), cookie, &error), &std::free);
    std::free(error);
    return reply != nullptr;
  }
};

}  // namespace

std::shared_ptr<Platform> desktop() { return std::make_shared<X11>(); }

}  // namespace helper
