// What the helper reports of the desktop it runs on, on a real X display
// and without one.
#include <gtest/gtest.h>

#include <string>

#include "support/helper_process.hpp"
#include "support/xvfb.hpp"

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

}  // namespace
}  // namespace helper::testing
