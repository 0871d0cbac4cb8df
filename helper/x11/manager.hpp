// A connection to the display together with the window manager's names
// (the EWMH atoms, interned once per connection), and the facts of client
// windows read through them. Client windows are the ones the manager lists;
// their frames are the manager's, decorations included.
#pragma once

#include <xcb/xcb_ewmh.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "x11/x11_platform.hpp"

namespace helper::x11 {

class Managed {
 public:
  explicit Managed(const std::string& display);
  ~Managed();
  Managed(const Managed&) = delete;
  Managed& operator=(const Managed&) = delete;

  bool open() const { return atoms_; }
  const std::string& display() const { return display_; }
  xcb_connection_t* get() const { return x_.get(); }
  xcb_window_t root() const { return x_.screen()->root; }
  xcb_ewmh_connection_t* ewmh() { return &ewmh_; }
  xcb_atom_t atom(const char* name);

  // The manager's windows, bottom to top; empty without a manager.
  std::vector<xcb_window_t> stacking();
  // The active window, when there is one.
  std::optional<xcb_window_t> active();
  // Sends what was asked and waits until the server has seen it.
  void sync();

 private:
  std::string display_;
  Connection x_;
  xcb_ewmh_connection_t ewmh_{};
  bool atoms_ = false;
};

// What a client window is, as far as the list and the context need it.
struct Facts {
  xcb_window_t id = 0;
  bool shown = false;  // mapped, not minimised, on the current desktop
  bool kind = false;   // a normal, dialog or utility window
  int32_t pid = 0;
  std::string title;  // in UTF-8, whatever its property's type
  std::string instance, window_class, application_id;  // WM_CLASS, and a GTK app's id
  Rect frame;
};

// The facts of each window, in the same order, asked for all at once.
std::vector<Facts> facts(Managed& x, const std::vector<xcb_window_t>& windows);

// The client of the X resource extension that made `window`: its process, or 0.
int32_t owner(Managed& x, xcb_window_t window);

}  // namespace helper::x11
