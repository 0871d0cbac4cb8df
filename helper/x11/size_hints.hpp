// The client sizes an app allows its window, by its WM_NORMAL_HINTS: a
// base and steps from it (a terminal's character cell), the least and the
// most, and a range of shapes. A window manager brings whatever size it is
// asked for down to one of them, so a size is rounded up here first.
#pragma once

#include <xcb/xcb_icccm.h>

#include <cstdint>

namespace helper::x11 {

struct ClientSize {
  int64_t width = 0, height = 0;
};

// The smallest size the hints allow that is at least `asked` each way
// (`asked` being at least 1 × 1), or, where that is more than the hints'
// most or than `most` each way, the largest allowed below it.
ClientSize allowed(const xcb_size_hints_t& hints, ClientSize asked, int64_t most);

}  // namespace helper::x11
