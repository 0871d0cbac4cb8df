// A small X client of the tests' own: a plain window at a place of its
// choosing (override-redirect, so no window manager moves or frames it),
// filled with one colour, that records the pointer and key events it gets.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace helper::testing {

using namespace std::chrono_literals;

// One event as the window saw it; positions are the window's own.
struct Seen {
  enum Kind { press, release, motion, key_press, key_release } kind;
  int detail = 0;        // button number, or keycode
  std::string keysym;    // for keys: the keysym name at the first level
  int x = 0, y = 0;
  unsigned state = 0;    // modifier and button mask
  uint32_t time = 0;     // server milliseconds
};

class XClient {
 public:
  XClient(const std::string& display, int x, int y, int width, int height, uint32_t rgb);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // Gives the window the keyboard focus.
  void focus();
  // Fills the window with another colour.
  void fill(uint32_t rgb);
  // Events until `enough` holds for those seen so far, or `limit` passes.
  std::vector<Seen> events(const std::function<bool(const std::vector<Seen>&)>& enough,
                           std::chrono::milliseconds limit = 5s);

 private:
  std::string name_of(int keycode);
  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
  std::vector<Seen> seen_;
};

}  // namespace helper::testing
