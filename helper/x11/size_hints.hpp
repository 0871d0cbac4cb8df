// The client sizes an app allows its window, by its WM_NORMAL_HINTS: a
// base and steps from it (a terminal's character cell), the least and the
// most, and a range of shapes. A window manager brings whatever size it is
// asked for down to one of them; a float works that out first, so that it
// knows where the window lands and can keep it from landing too small.
#pragma once

#include <xcb/xcb_icccm.h>

#include <cstdint>

namespace helper::x11 {

struct ClientSize {
  int64_t width = 0, height = 0;
};

// The largest size the hints allow within `box` each way, as a manager
// makes it: each side rounded down, and for a kept shape the side that
// overflows it shrunk. Where that is under `least` either way, or the app's
// own least is beyond the box, the smallest size allowed that is at least
// as large as `least` and as what fitted instead. `box` and `least` are at
// least 1 × 1; nothing is more than the hints' most or than `most`.
ClientSize allowed(const xcb_size_hints_t& hints, ClientSize box, ClientSize least, int64_t most);

}  // namespace helper::x11
