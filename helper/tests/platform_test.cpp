// What the helper reports of the desktop it runs on, on a real X display
// and without one.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/helper_process.hpp"
#include "support/x_client.hpp"
#include "support/xvfb.hpp"
#include "platform/platform.hpp"
#include "x11/text.hpp"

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

xcb_atom_t interned(const std::string& display, const char* name) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  xcb_disconnect(c);
  return atom;
}

// Xlib, which converts compound text, ends the process when its display
// breaks unless it is told not to: a display that goes while titles are
// read must leave the helper running.
TEST(Platform, ADisplayThatGoesWhileTitlesAreReadLeavesTheHelper) {
  auto x = std::make_unique<Xvfb>();
  std::string display = x->display();
  xcb_atom_t compound = interned(display, "COMPOUND_TEXT");
  ASSERT_NE(compound, xcb_atom_t(XCB_ATOM_NONE));
  const std::string check = "\x1b%G\xe2\x9c\x93\x1b%@";
  {
    x11::Texts texts(display, XCB_ATOM_NONE);
    EXPECT_EQ(texts.utf8(compound, check), "\u2713");
    x.reset();
    texts.utf8(compound, check);  // whatever it still makes of it
  }  // Xlib's display closes on a server that has gone
  // With no display to convert on, the bytes as they are.
  x11::Texts nowhere("nonsense", XCB_ATOM_NONE);
  EXPECT_EQ(nowhere.utf8(compound, check), check);
}

}  // namespace
}  // namespace helper::testing
