// The screen as the desktop tools see it: a picture for the agent (JPEG),
// a thumbnail that tells cheaply whether anything changed, and a wait until
// the screen has stopped changing.
//
// A thumbnail is 96 pixels wide and as high as the display's shape gives
// (height × 96 ÷ width, cut to a whole number); 4 bytes a pixel, red,
// green, blue and alpha (premultiplied; the screen is opaque), 384 bytes a
// row. Two thumbnails are the same when both exist, have as many bytes, and
// no byte is more than 24 from its counterpart: small enough to see a
// line of text change, large enough to pass over noise in compression-free
// pixels.
//
// Screen keeps no state: every call makes its own captures, so calls from
// several tasks at once do not meet. Waits suspend the calling coroutine on
// the monotonic clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/platform.hpp"
#include "platform/tool_error.hpp"

namespace helper {

using Thumbnail = std::string;

struct Screenshot {
  std::string jpeg;  // empty when no encoder could be made
  int width = 0;
  int height = 0;
};

// Where a region of the screen lies in the full-resolution picture, and the
// size it is drawn at.
struct RegionCrop {
  int64_t x = 0, y = 0, width = 0, height = 0;  // on the picture, inside it
  int64_t drawn_width = 0, drawn_height = 0;    // 0 when too thin to draw
};

struct Screen {
  static constexpr int thumbnail_width = 96;
  static constexpr int thumbnail_row = 384;
  static constexpr int tolerance = 24;
  static constexpr int longest_side = 1456;
  static constexpr int quality = 85;

  // The screen's thumbnail, or nothing when it cannot be read.
  static std::optional<Thumbnail> thumbnail(Platform& platform);
  // Whether two thumbnails tell of a change; false when either is missing.
  static bool differ(const std::optional<Thumbnail>& since, const std::optional<Thumbnail>& now);
  // Waits until the screen has stayed the same for `milliseconds` (below 1:
  // not at all), or 4 s at most, then tells whether the settled screen
  // differs from `since`. Never fails.
  static boost::asio::awaitable<bool> settle(Platform& platform, int64_t milliseconds,
                                             std::optional<Thumbnail> since);
  // The whole screen at point size, or, with a region of exactly four
  // numbers [x0, y0, x1, y1] in points, that part at full resolution drawn
  // with its longer side 1456 pixels.
  static Tried<Screenshot> screenshot(Platform& platform, const std::optional<std::vector<int64_t>>& region);

  // The region's rectangle on a picture of `pixels_wide` × `pixels_high`
  // taken of a display of this scale; nothing when it has no area or lies
  // wholly off the picture.
  static std::optional<RegionCrop> crop(const std::vector<int64_t>& region, double scale, int64_t pixels_wide,
                                        int64_t pixels_high);
  // The picture's JPEG bytes at quality 0.85, or empty bytes when no
  // encoder can be made.
  static std::string jpeg(const Pixels& pixels);
};

}  // namespace helper
