// What the helper reports of the desktop it runs on, on a real X display
// and without one.
#include <gtest/gtest.h>

#include <string>

#include "support/helper_process.hpp"
#include "support/x_client.hpp"
#include "support/xvfb.hpp"
#include "platform/platform.hpp"

namespace helper::testing {
namespace {

std::string status(HelperProcess& helper) {
  auto port = helper.ready();
  if (!port) return "no ready line: " + helper.err();
  return body_of(exchange(*port, {http("GET", "/status", "")}));
}

TEST(Platform, OnADisplayWithXTestEverythingIsAllowed) {
  Xvfb x;
  HelperProcess::Options options;
  options.env = {{"DISPLAY", x.display()}};
  HelperProcess helper(options);
  EXPECT_EQ(status(helper), R"({"accessibility":true,"screenRecording":true})");
}

TEST(Platform, WithoutADisplayNothingIs) {
  for (const char* display : {"", ":999", "nonsense"}) {
    HelperProcess::Options options;
    if (*display) options.env = {{"DISPLAY", display}};
    else options.unset = {"DISPLAY"};
    HelperProcess helper(options);
    EXPECT_EQ(status(helper), R"({"accessibility":false,"screenRecording":false})") << display;
  }
}

// The screen as the X11 layer reads it: the whole root window, 32 bits a
// pixel, at one pixel a point; and where the pointer is.
TEST(Platform, ReadsTheScreenAndThePointer) {
  Xvfb x;
  auto platform = desktop(x.display());
  auto display = platform->display();
  ASSERT_TRUE(display) << display.error().short_form();
  EXPECT_EQ(display->bounds.width, 1280);
  EXPECT_EQ(display->bounds.height, 800);
  EXPECT_EQ(display->scale, 1);
  auto pixels = platform->capture();
  ASSERT_TRUE(pixels) << pixels.error().short_form();
  EXPECT_EQ(pixels->width, 1280);
  EXPECT_EQ(pixels->height, 800);
  EXPECT_GE(pixels->stride, 1280 * 4);
  EXPECT_EQ(pixels->bytes.size(), size_t(pixels->stride) * 800);
  EXPECT_TRUE(platform->pointer());

  // Without shared memory the picture comes over the connection, the same.
  Xvfb plain({"-extension", "MIT-SHM"});
  XClient painted(plain.display(), 10, 20, 30, 40, 0x123456);
  auto sent = desktop(plain.display())->capture();
  ASSERT_TRUE(sent) << sent.error().short_form();
  EXPECT_EQ(sent->width, 1280);
  EXPECT_EQ(sent->height, 800);
  const uint8_t* inside = &sent->bytes[size_t(30) * sent->stride + 20 * 4];
  EXPECT_EQ(std::vector<uint8_t>(inside, inside + 3), (std::vector<uint8_t>{0x56, 0x34, 0x12}));
  XClient shown(x.display(), 10, 20, 30, 40, 0x123456);
  auto shared = platform->capture();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->bytes, sent->bytes);

  auto nowhere = desktop(":999");
  EXPECT_FALSE(nowhere->capture());
  EXPECT_FALSE(nowhere->pointer());
}

}  // namespace
}  // namespace helper::testing
