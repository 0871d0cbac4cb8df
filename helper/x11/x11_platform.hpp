// The platform on an X11 display, through XCB. Every question opens its own
// short connection to the display named by DISPLAY (or the one given), so a
// display that comes or goes is seen at the next question. Two things keep
// a connection, each behind its own lock: capture (its shared-memory segment
// is costly to set up for every picture) and input (what it holds pressed
// and which spare keys it bound must be known to let go of them). Errors
// come back per request; there is no error handler that could end the
// process (Xlib, used only to convert a title in compound text, has its
// handlers set to return).
//
// Each concern has its own file: x11_platform.cpp (permissions, the
// display), capture.cpp, input.cpp, windows.cpp (the list and changes),
// context.cpp (what is in front), open.cpp; beside them the pieces these
// share: manager (the window manager's hints), text (a title in UTF-8 by
// its type), apps (desktop entries), selection (PRIMARY) and accessibility
// (the AT-SPI bus).
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/platform.hpp"

namespace helper::x11 {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A reply or error from XCB, freed with it.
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

tillerd::Error no_display();

struct Grabber;  // capture.cpp
struct Typist;   // input.cpp
std::shared_ptr<Grabber> grabber(const std::string& display);
std::shared_ptr<Typist> typist(const std::string& display);
tillerd::Error not_yet(const char* what);

class X11 final : public Platform {
 public:
  explicit X11(std::string display)
      : display_(std::move(display)), grabber_(grabber(display_)), typist_(typist(display_)) {}

  // x11_platform.cpp
  bool accessibility() override;
  bool screen_recording() override;
  tillerd::Result<Display> display() override;

  // capture.cpp
  tillerd::Result<Pixels> capture() override;

  // input.cpp
  std::optional<Point> pointer() override;
  tillerd::Status move(Point to) override;
  tillerd::Status button(Button button, bool down) override;
  tillerd::Status wheel(int down, int right) override;
  tillerd::Status key(const std::string& name, bool down) override;
  tillerd::Status hold(unsigned modifiers) override;
  tillerd::Result<Typed> type(std::u32string_view text) override;
  void unbind() override;
  void release() override;

  // windows.cpp
  std::vector<Window> windows() override;
  WindowRefusal change(uint32_t id, std::optional<WindowAction> action, std::optional<Point> at,
                       std::optional<Point> size) override;
  std::string front_app() override;

  // context.cpp
  Front front() override;

  // open.cpp
  tillerd::Status open_address(const std::string& url) override;
  tillerd::Status open_file(const std::string& path) override;
  tillerd::Result<bool> open_app(const std::string& app, AppBy by) override;

 private:
  std::string display_;  // empty: DISPLAY's
  std::shared_ptr<Grabber> grabber_;
  std::shared_ptr<Typist> typist_;
};

}  // namespace helper::x11
