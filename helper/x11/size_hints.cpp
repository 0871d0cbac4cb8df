#include "x11/size_hints.hpp"

#include <algorithm>

namespace helper::x11 {

namespace {

// The sizes allowed one way: the base and a whole number of steps from it,
// no less than the least nor more than the most.
struct Axis {
  int64_t base = 0, least = 1, most = 1, step = 1;

  int64_t up(int64_t size) const {
    size = std::max(size, least);
    int64_t steps = size > base ? (size - base + step - 1) / step : 0;
    int64_t fitted = base + steps * step;
    if (fitted <= most) return fitted;
    return most >= base ? base + (most - base) / step * step : most;
  }
};

// Without a base size the least serves as one, and the other way round, as
// ICCCM has it; a number an app got wrong (none, or below it) counts as no hint.
Axis axis(const xcb_size_hints_t& hints, int32_t base, int32_t least, int32_t largest, int32_t step, int64_t most) {
  bool has_base = hints.flags & XCB_ICCCM_SIZE_HINT_BASE_SIZE;
  bool has_least = hints.flags & XCB_ICCCM_SIZE_HINT_P_MIN_SIZE;
  Axis a;
  a.base = std::max<int64_t>(0, has_base ? base : has_least ? least : 0);
  a.least = std::max<int64_t>(1, has_least ? least : has_base ? base : 1);
  a.most = (hints.flags & XCB_ICCCM_SIZE_HINT_P_MAX_SIZE) && largest > 0 ? std::min<int64_t>(largest, most) : most;
  a.step = (hints.flags & XCB_ICCCM_SIZE_HINT_P_RESIZE_INC) && step > 0 ? step : 1;
  return a;
}

int64_t divided_up(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

ClientSize allowed(const xcb_size_hints_t& hints, ClientSize asked, int64_t most) {
  Axis across = axis(hints, hints.base_width, hints.min_width, hints.max_width, hints.width_inc, most);
  Axis down = axis(hints, hints.base_height, hints.min_height, hints.max_height, hints.height_inc, most);
  ClientSize size{across.up(asked.width), down.up(asked.height)};
  if (!(hints.flags & XCB_ICCCM_SIZE_HINT_P_ASPECT)) return size;
  // A shape is that of the size beyond the base, where there is one; a
  // window out of shape grows the other way, where a manager would shrink it.
  bool has_base = hints.flags & XCB_ICCCM_SIZE_HINT_BASE_SIZE;
  int64_t base_width = has_base ? across.base : 0, base_height = has_base ? down.base : 0;
  int64_t width = size.width - base_width, height = size.height - base_height;
  if (width <= 0 || height <= 0) return size;
  int64_t least_num = hints.min_aspect_num, least_den = hints.min_aspect_den;
  int64_t most_num = hints.max_aspect_num, most_den = hints.max_aspect_den;
  if (least_num > 0 && least_den > 0 && width * least_den < height * least_num) {
    size.width = across.up(base_width + divided_up(height * least_num, least_den));
  } else if (most_num > 0 && most_den > 0 && width * most_den > height * most_num) {
    size.height = down.up(base_height + divided_up(width * most_den, most_num));
  }
  return size;
}

}  // namespace helper::x11
