// Screenshots: the whole screen at point size, or a region at full
// resolution drawn with its longer side 1456 pixels.
#include <algorithm>
#include <cmath>

#include "screen/scale.hpp"
#include "screen/screen.hpp"

namespace helper {

namespace {

const char* const bad_region = "The region must have its top left corner above and left of its bottom right one.";

// The rectangle's part at (x, y), copied as it is.
Pixels cut(const Pixels& from, const RegionCrop& crop) {
  Pixels part;
  part.width = int(crop.width);
  part.height = int(crop.height);
  part.stride = part.width * 4;
  part.bytes.resize(size_t(part.stride) * part.height);
  for (int row = 0; row < part.height; ++row) {
    const uint8_t* start = from.bytes.data() + size_t(crop.y + row) * from.stride + size_t(crop.x) * 4;
    std::copy(start, start + part.stride, part.bytes.begin() + ptrdiff_t(row) * part.stride);
  }
  return part;
}

}  // namespace

std::optional<RegionCrop> Screen::crop(const std::vector<int64_t>& region, double scale, int64_t pixels_wide,
                                       int64_t pixels_high) {
  if (region.size() != 4) return std::nullopt;
  int64_t across = 0, down = 0;
  if (__builtin_sub_overflow(region[2], region[0], &across) || __builtin_sub_overflow(region[3], region[1], &down)) {
    return std::nullopt;
  }
  double x = double(region[0]) * scale, y = double(region[1]) * scale;
  double width = double(across) * scale, height = double(down) * scale;
  if (width < 0) x += width, width = -width;
  if (height < 0) y += height, height = -height;
  // The smallest rectangle of whole pixels that holds it.
  double left = std::floor(x), top = std::floor(y);
  double right = std::ceil(x + width), bottom = std::ceil(y + height);
  width = right - left;
  height = bottom - top;
  if (!(width > 0) || !(height > 0)) return std::nullopt;
  // The part of it on the picture.
  double on_left = std::max(left, 0.0), on_top = std::max(top, 0.0);
  double on_right = std::min(right, double(pixels_wide)), on_bottom = std::min(bottom, double(pixels_high));
  if (!(on_right > on_left) || !(on_bottom > on_top)) return std::nullopt;
  RegionCrop crop;
  crop.x = int64_t(on_left);
  crop.y = int64_t(on_top);
  crop.width = int64_t(on_right - on_left);
  crop.height = int64_t(on_bottom - on_top);
  // Scaled by 1456 ÷ its longer side, so that side is 1456, the other cut to
  // a whole number; whole-number arithmetic where the sides allow, so that
  // 1456 stays 1456.
  auto drawn = [](double side, double longer) -> int64_t {
    if (side == longer) return longest_side;
    if (longer < 9e15) return int64_t((__int128(side) * longest_side) / __int128(longer));
    return int64_t(side * longest_side / longer);
  };
  double longer = std::max(width, height);
  crop.drawn_width = drawn(width, longer);
  crop.drawn_height = drawn(height, longer);
  return crop;
}

Tried<Screenshot> Screen::screenshot(Platform& platform, const std::optional<std::vector<int64_t>>& region) {
  auto display = platform.display();
  if (!display) return display.error();
  auto pixels = platform.capture();
  if (!pixels) return pixels.error();

  if (region && region->size() == 4) {
    auto crop = Screen::crop(*region, display->scale, pixels->width, pixels->height);
    if (!crop) return ToolError{bad_region};
    std::optional<Pixels> picture;
    if (crop->drawn_width >= 1 && crop->drawn_height >= 1) {
      picture = scale::drawn(*pixels, crop->x, crop->y, crop->width, crop->height, int(crop->drawn_width),
                             int(crop->drawn_height), scale::Layout::bgrx);
    }
    if (!picture) picture = cut(*pixels, *crop);
    return Screenshot{jpeg(*picture), picture->width, picture->height};
  }

  // At point size: the picture as it is when the display has a point a pixel.
  int width = int(display->bounds.width), height = int(display->bounds.height);
  if (width >= 1 && height >= 1 && (width != pixels->width || height != pixels->height)) {
    if (auto smaller = scale::drawn(*pixels, 0, 0, pixels->width, pixels->height, width, height, scale::Layout::bgrx)) {
      return Screenshot{jpeg(*smaller), width, height};
    }
  }
  return Screenshot{jpeg(*pixels), pixels->width, pixels->height};
}

}  // namespace helper
