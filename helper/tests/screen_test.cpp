// The screen's arithmetic and pictures on a recording platform: thumbnails
// and their comparison, where a region lies at any display scale, and the
// pictures' sizes and contents.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <climits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "screen/screen.hpp"
#include "support/fake_platform.hpp"

namespace helper::testing {
namespace {

// A picture of `width` × `height` pixels, its left half one colour and its
// right half another (0xRRGGBB).
Pixels halves(int width, int height, uint32_t left, uint32_t right) {
  // The stride is exactly width times 4, with no padding. Bytes go blue, green, red, zero, so
  // 0x302010 is stored as 10 20 30 00.
  Pixels p{width, height, width * 4, std::vector<uint8_t>(size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t rgb = x < width / 2 ? left : right;
      uint8_t* at = &p.bytes[size_t(y) * p.stride + size_t(x) * 4];
      at[0] = rgb & 0xff, at[1] = (rgb >> 8) & 0xff, at[2] = (rgb >> 16) & 0xff, at[3] = 0;
    }
  }
  return p;
}

// Packed RGB, three bytes a pixel, rows with no padding. at returns 0xRRGGBB.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(int x, int y) const {
    const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};

// If the header cannot be read, width and height stay 0 and rgb stays empty. The callers' size
// assertions then fail before at is used. Pitch 0 means rows of width times 3.
Decoded decode(const std::string& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  auto bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, bytes, jpeg.size(), &d.width, &d.height, &sub, &space) == 0) {
    d.rgb.resize(size_t(d.width) * d.height * 3);
    tjDecompress2(h, bytes, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  }
  tjDestroy(h);
  return d;
}

// JPEG is lossy, so colours match when each channel is within 24.
bool near(uint32_t a, uint32_t b) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 24) return false;
  }
  return true;
}

TEST(Thumbnail, IsNinetySixWideInRedGreenBlueAlpha) {
  FakePlatform platform;
  platform.shown = Display{Rect{0, 0, 1280, 800}, 1};
  platform.picture = halves(1280, 800, 0x302010, 0x302010);
  // The thumbnail is 96 wide, and its height scales with the display: 800 × 96 / 1280 = 60. Pixels
  // become RGBA with opaque alpha, so stored bytes 10 20 30 00 become 30 20 10 ff.
  auto thumbnail = Screen::thumbnail(platform);
  ASSERT_TRUE(thumbnail);
  ASSERT_EQ(thumbnail->size(), size_t(96 * 60 * 4));
  for (size_t i = 0; i < thumbnail->size(); i += 4) {
    ASSERT_EQ(thumbnail->substr(i, 4), std::string("\x30\x20\x10\xff", 4)) << i;
  }
  // Its height follows the display's shape; a tall one is taller.
  platform.shown = Display{Rect{0, 0, 100, 1000}, 1};
  platform.picture = halves(100, 1000, 0, 0);
  // 1000 × 96 / 100 = 960.
  EXPECT_EQ(Screen::thumbnail(platform)->size(), size_t(96 * 960 * 4));
  // No picture, no thumbnail.
  platform.picture = Pixels{};
  EXPECT_FALSE(Screen::thumbnail(platform));
}

TEST(Thumbnail, DiffersBeyondTwentyFourInAnyByte) {
  // 384 bytes is one row of 96 RGBA pixels, so base is two rows of 0x80. The thumbnails differ
  // only when some byte moves by more than 24 or the sizes differ. A missing thumbnail on either
  // side never counts as a difference.
  const std::string base(384 * 2, '\x80');
  auto with = [&](size_t at, int by) {
    std::string t = base;
    t[at] = char(0x80 + by);
    return t;
  };
  std::string all_24(base.size(), char(0x80 + 24));
  struct Case {
    std::optional<Thumbnail> since, now;
    bool differ;
  } cases[] = {
      {base, base, false},         {base, all_24, false},         {base, with(100, 25), true},
      {base, with(767, -25), true}, {base, with(0, -24), false},   {base, base.substr(384), true},
      {std::nullopt, base, false}, {base, std::nullopt, false},   {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Screen::differ(c.since, c.now), c.differ);
}

// Regions are x0, y0, x1, y1 in points, multiplied by scale. Reversed corners give the same crop.
// The drawn size puts the long side at 1456: for example, 600 × 400 pixels becomes 1456 × 970
// after truncating 970.67. The 1.5 case covers 1.5 to 3, rounded out to pixels 1 to 3. A zero-size
// region, one that is wholly off the picture, or one that does not have four numbers gives
// nothing.
TEST(Region, LiesOnThePictureAtAnyScale) {
  struct Case {
    std::vector<int64_t> region;
    double scale;
    int64_t wide, high;
    std::optional<std::array<int64_t, 6>> crop;  // x, y, width, height, drawn width, drawn height
  } cases[] = {
      {{10, 10, 20, 20}, 2, 2560, 1600, std::array<int64_t, 6>{20, 20, 20, 20, 1456, 1456}},
      {{20, 20, 10, 10}, 2, 2560, 1600, std::array<int64_t, 6>{20, 20, 20, 20, 1456, 1456}},
      {{0, 0, 2000, 1000}, 1, 4000, 4000, std::array<int64_t, 6>{0, 0, 2000, 1000, 1456, 728}},
      {{0, 0, 300, 200}, 2, 2560, 1600, std::array<int64_t, 6>{0, 0, 600, 400, 1456, 970}},
      // Past the edge: the part on the picture, drawn as large as the whole.
      {{1200, 700, 1400, 900}, 1, 1280, 800, std::array<int64_t, 6>{1200, 700, 80, 100, 1456, 1456}},
      // Rounded outwards to whole pixels.
      {{1, 1, 2, 2}, 1.5, 300, 300, std::array<int64_t, 6>{1, 1, 2, 2, 1456, 1456}},
      {{5, 5, 5, 9}, 1, 100, 100, std::nullopt},
      {{200, 200, 300, 300}, 1, 100, 100, std::nullopt},
      {{-30, -30, 0, 0}, 1, 100, 100, std::nullopt},
      {{INT64_MIN, 0, INT64_MAX, 10}, 1, 100, 100, std::nullopt},
      {{1, 2, 3}, 1, 100, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    auto crop = Screen::crop(c.region, c.scale, c.wide, c.high);
    ASSERT_EQ(crop.has_value(), c.crop.has_value()) << ::testing::PrintToString(c.region);
    if (!crop) continue;
    std::array<int64_t, 6> got{crop->x, crop->y, crop->width, crop->height, crop->drawn_width, crop->drawn_height};
    EXPECT_EQ(got, *c.crop) << ::testing::PrintToString(c.region);
  }
}

TEST(Screenshot, IsTakenAtPointSizeAndARegionAtFullResolution) {
  FakePlatform platform;
  // The display is 100 × 80 points at scale 2, so the picture is 200 × 160 pixels.
  platform.shown = Display{Rect{0, 0, 100, 80}, 2};
  platform.picture = halves(200, 160, 0xff0000, 0x0000ff);
  struct Case {
    std::optional<std::vector<int64_t>> region;
    int width, height;
    uint32_t left, right;  // the picture's colours near its left and right edges
  } cases[] = {
      {std::nullopt, 100, 80, 0xff0000, 0x0000ff},
      {std::vector<int64_t>{0, 0, 10, 10}, 1456, 1456, 0xff0000, 0xff0000},
      {std::vector<int64_t>{45, 0, 55, 10}, 1456, 1456, 0xff0000, 0x0000ff},
      {std::vector<int64_t>{0, 0, 1, 2, 3}, 100, 80, 0xff0000, 0x0000ff},
  };
  // With no region, the shot is at point size. The region 0,0,10,10 is 20 × 20 red pixels, drawn
  // at 1456 square. The region 45 to 55 straddles the middle, at pixel 100, so it is red on the
  // left and blue on the right. A five-number region is treated as no region.
  for (const Case& c : cases) {
    auto shot = Screen::screenshot(platform, c.region);
    ASSERT_TRUE(std::holds_alternative<Screenshot>(shot));
    auto& picture = std::get<Screenshot>(shot);
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    Decoded d = decode(picture.jpeg);
    ASSERT_EQ(d.width, c.width);
    ASSERT_EQ(d.height, c.height);
    // Samples are taken at half height, three pixels in from the left edge and from the right.
    EXPECT_TRUE(near(d.at(2, c.height / 2), c.left));
    EXPECT_TRUE(near(d.at(c.width - 3, c.height / 2), c.right));
  }
  // A region lying wholly beyond the 100 × 80 display is refused with this message.
  auto refused = Screen::screenshot(platform, std::vector<int64_t>{500, 500, 600, 600});
  ASSERT_TRUE(std::holds_alternative<ToolError>(refused));
  EXPECT_EQ(std::get<ToolError>(refused).message,
            "The region must have its top left corner above and left of its bottom right one.");
}

TEST(Settle, WithoutWaitingComparesOneThumbnail) {
  FakePlatform platform;
  platform.shown = Display{Rect{0, 0, 192, 108}, 1};
  platform.picture = halves(192, 108, 0x000000, 0x000000);
  auto black = Screen::thumbnail(platform);
  platform.picture = halves(192, 108, 0xffffff, 0x000000);
  // Runs settle on a fresh io_context. The result stays unset if the coroutine never assigns it.
  auto settle = [&](int64_t ms, std::optional<Thumbnail> since) {
    boost::asio::io_context io;
    std::optional<bool> changed;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { changed = co_await Screen::settle(platform, ms, since); },
        boost::asio::detached);
    io.run();
    return changed;
  };
  // The picture has changed since the black thumbnail, so with no wait one comparison reports a
  // change. With no earlier thumbnail it reports none. An earlier thumbnail equal to the current
  // one reports no change.
  EXPECT_EQ(settle(0, black), true);
  EXPECT_EQ(settle(-5, black), true);
  EXPECT_EQ(settle(0, std::nullopt), false);
  EXPECT_EQ(settle(100, black), true);
  EXPECT_EQ(settle(100, Screen::thumbnail(platform)), false);
}

}  // namespace
}  // namespace helper::testing
