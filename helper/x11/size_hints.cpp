#include "x11/size_hints.hpp"

#include <algorithm>
#include <optional>

namespace helper::x11 {

namespace {

// The sizes allowed one way: the base and a whole number of steps from it,
// no less than the least nor more than the most.
struct Axis {
  int64_t base = 0, least = 1, most = 1, step = 1;

  // The smallest allowed that is at least `size`, or the largest there is.
  int64_t up(int64_t size) const {
    size = std::max(size, least);
    int64_t steps = size > base ? (size - base + step - 1) / step : 0;
    int64_t fitted = base + steps * step;
    if (fitted <= most) return fitted;
    return most >= base ? base + (most - base) / step * step : most;
  }

  // The largest allowed that is at most `size`, or where none is, the
  // smallest there is.
  int64_t down(int64_t size) const {
    size = std::min(size, most);
    int64_t fitted = size > base ? base + (size - base) / step * step : base;
    return fitted >= least && fitted <= most ? fitted : up(size);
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

// The range of shapes, width to height, of the size beyond the base where
// there is one; a bound of nothing (a zero) is no bound.
struct Shape {
  int64_t base_width = 0, base_height = 0;
  int64_t least_num = 0, least_den = 0, most_num = 0, most_den = 0;

  bool has_least() const { return least_num > 0 && least_den > 0; }
  bool has_most() const { return most_num > 0 && most_den > 0; }
  int64_t width(ClientSize s) const { return s.width - base_width; }
  int64_t height(ClientSize s) const { return s.height - base_height; }
  bool measurable(ClientSize s) const { return width(s) > 0 && height(s) > 0; }
  bool too_tall(ClientSize s) const { return has_least() && width(s) * least_den < height(s) * least_num; }
  bool too_wide(ClientSize s) const { return has_most() && width(s) * most_den > height(s) * most_num; }
};

struct Hints {
  Axis widths, heights;
  std::optional<Shape> shape;
};

Hints read(const xcb_size_hints_t& hints, int64_t most) {
  Hints h{axis(hints, hints.base_width, hints.min_width, hints.max_width, hints.width_inc, most),
          axis(hints, hints.base_height, hints.min_height, hints.max_height, hints.height_inc, most),
          std::nullopt};
  if (hints.flags & XCB_ICCCM_SIZE_HINT_P_ASPECT) {
    bool has_base = hints.flags & XCB_ICCCM_SIZE_HINT_BASE_SIZE;
    h.shape = Shape{has_base ? h.widths.base : 0, has_base ? h.heights.base : 0,
                    hints.min_aspect_num,         hints.min_aspect_den,
                    hints.max_aspect_num,         hints.max_aspect_den};
  }
  return h;
}

// Within the box: each side down, then the side that overflows the shape
// shrinks to it.
ClientSize within(const Hints& h, ClientSize box) {
  ClientSize size{h.widths.down(box.width), h.heights.down(box.height)};
  if (!h.shape || !h.shape->measurable(size)) return size;
  const Shape& s = *h.shape;
  if (s.too_tall(size)) {
    size.height = h.heights.down(s.base_height + s.width(size) * s.least_den / s.least_num);
  } else if (s.too_wide(size)) {
    size.width = h.widths.down(s.base_width + s.height(size) * s.most_num / s.most_den);
  }
  return size;
}

int64_t divided_up(int64_t a, int64_t b) { return (a + b - 1) / b; }

// At least as large as `least`: each side up, then the side short of the
// shape grows to it.
ClientSize beyond(const Hints& h, ClientSize least) {
  ClientSize size{h.widths.up(least.width), h.heights.up(least.height)};
  if (!h.shape || !h.shape->measurable(size)) return size;
  const Shape& s = *h.shape;
  if (s.too_tall(size)) {
    size.width = h.widths.up(s.base_width + divided_up(s.height(size) * s.least_num, s.least_den));
  } else if (s.too_wide(size)) {
    size.height = h.heights.up(s.base_height + divided_up(s.width(size) * s.most_den, s.most_num));
  }
  return size;
}

}  // namespace

ClientSize allowed(const xcb_size_hints_t& hints, ClientSize box, ClientSize least, int64_t most) {
  Hints h = read(hints, most);
  ClientSize inside = within(h, box);
  if (inside.width >= least.width && inside.height >= least.height) return inside;
  return beyond(h, {std::max(inside.width, least.width), std::max(inside.height, least.height)});
}

}  // namespace helper::x11
