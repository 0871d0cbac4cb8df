// Drawing part of a picture at another size, with pixman (the pixel library
// the X server draws with): a separable filter that averages every source
// pixel a destination pixel covers when shrinking, and interpolates with a
// cubic when enlarging.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/platform.hpp"

namespace helper::scale {

enum class Layout {
  bgrx,  // as Pixels hold it: blue, green, red, unused
  rgba,  // red, green, blue, alpha (premultiplied; opaque here)
};

// The rectangle (x, y, width, height) of `from`, which must lie on it,
// drawn over `width` × `height` pixels of the given layout, 4 bytes a pixel
// and rows one after another. Nothing when pixman cannot make the images.
std::optional<Pixels> drawn(const Pixels& from, int64_t x, int64_t y, int64_t source_width, int64_t source_height,
                            int width, int height, Layout layout);

}  // namespace helper::scale
