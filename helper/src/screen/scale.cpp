#include "screen/scale.hpp"

#include <pixman.h>

#include <algorithm>
#include <memory>

namespace helper::scale {

namespace {

struct Unref {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using Image = std::unique_ptr<pixman_image_t, Unref>;

}  // namespace

namespace {

// `from` at half its size each way, each pixel the mean of the four it
// covers: a bilinear sample half-way between them, which pixman does fast.
std::optional<Pixels> halved(const Pixels& from, int64_t x, int64_t y, int64_t width, int64_t height) {
  Pixels to;
  to.width = int(width / 2);
  to.height = int(height / 2);
  to.stride = to.width * 4;
  to.bytes.assign(size_t(to.stride) * to.height, 0);
  Image source(pixman_image_create_bits(PIXMAN_x8r8g8b8, from.width, from.height,
                                        reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(from.bytes.data())),
                                        from.stride));
  Image target(pixman_image_create_bits(PIXMAN_x8r8g8b8, to.width, to.height,
                                        reinterpret_cast<uint32_t*>(to.bytes.data()), to.stride));
  if (!source || !target) return std::nullopt;
  pixman_transform_t transform;
  pixman_transform_init_scale(&transform, pixman_int_to_fixed(2), pixman_int_to_fixed(2));
  pixman_image_set_transform(source.get(), &transform);
  pixman_image_set_filter(source.get(), PIXMAN_FILTER_BILINEAR, nullptr, 0);
  pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);
  pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, target.get(), int32_t(x / 2), int32_t(y / 2), 0, 0,
                           0, 0, to.width, to.height);
  return to;
}

// The rectangle drawn over width × height with one filter pass.
std::optional<Pixels> filtered(const Pixels& from, int64_t x, int64_t y, int64_t source_width, int64_t source_height,
                               int width, int height, Layout layout) {
  Pixels to;
  to.width = width;
  to.height = height;
  to.stride = width * 4;
  to.bytes.assign(size_t(to.stride) * height, 0);
  // pixman reads but never writes the source; it only takes it as mutable.
  Image source(pixman_image_create_bits(PIXMAN_x8r8g8b8, from.width, from.height,
                                        reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(from.bytes.data())),
                                        from.stride));
  Image target(pixman_image_create_bits(layout == Layout::rgba ? PIXMAN_a8b8g8r8 : PIXMAN_x8r8g8b8, width, height,
                                        reinterpret_cast<uint32_t*>(to.bytes.data()), to.stride));
  if (!source || !target) return std::nullopt;

  // Destination pixel (u, v) samples the source at (x + u·sx, y + v·sy).
  double sx = double(source_width) / width, sy = double(source_height) / height;
  pixman_transform_t transform;
  pixman_transform_init_identity(&transform);
  transform.matrix[0][0] = pixman_double_to_fixed(sx);
  transform.matrix[0][2] = pixman_double_to_fixed(double(x));
  transform.matrix[1][1] = pixman_double_to_fixed(sy);
  transform.matrix[1][2] = pixman_double_to_fixed(double(y));
  pixman_image_set_transform(source.get(), &transform);
  // Pixels beyond the edge repeat the edge, so borders keep their colour.
  pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);

  // Shrinking an axis averages the pixels each destination pixel covers (a
  // box the size of the step); enlarging it interpolates between them with
  // a cubic.
  // An axis kept at its size takes each pixel as it is.
  auto reconstruct = [](double step) { return step >= 1 ? PIXMAN_KERNEL_IMPULSE : PIXMAN_KERNEL_CUBIC; };
  auto phases = [](double step) { return step == 1 ? 0 : step > 1 ? 2 : 4; };
  int count = 0;
  pixman_fixed_t* parameters = pixman_filter_create_separable_convolution(
      &count, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), reconstruct(sx), reconstruct(sy),
      PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, phases(sx), phases(sy));
  if (parameters) {
    pixman_image_set_filter(source.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, parameters, count);
    std::free(parameters);
  } else {
    pixman_image_set_filter(source.get(), PIXMAN_FILTER_BILINEAR, nullptr, 0);
  }
  pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, target.get(), 0, 0, 0, 0, 0, 0, width, height);
  return to;
}

}  // namespace

std::optional<Pixels> drawn(const Pixels& from, int64_t x, int64_t y, int64_t source_width, int64_t source_height,
                            int width, int height, Layout layout) {
  if (width < 1 || height < 1 || source_width < 1 || source_height < 1) return std::nullopt;
  // Shrinking a lot, first halve while it stays at least twice the size:
  // the same mean over the pixels covered, at a fraction of the cost of one
  // wide filter.
  if (source_width >= 4 * int64_t(width) && source_height >= 4 * int64_t(height) && x % 2 == 0 && y % 2 == 0) {
    if (auto half = halved(from, x, y, source_width, source_height)) {
      return drawn(*half, 0, 0, half->width, half->height, width, height, layout);
    }
  }
  // One axis, then the other: a pass costs the taps along its axis, where
  // both at once cost their product.
  if (source_width != width && source_height != height && source_height <= 65535) {
    if (auto across = filtered(from, x, y, source_width, source_height, width, int(source_height), Layout::bgrx)) {
      return filtered(*across, 0, 0, width, source_height, width, height, layout);
    }
  }
  return filtered(from, x, y, source_width, source_height, width, height, layout);
}

}  // namespace helper::scale
