// The context tool with the accessibility bus up (the test runs in a
// session bus of its own, on which the bus and its registry start): the
// focused element's role and its selected text come from the GTK test
// client itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/desktop.hpp"

namespace helper::testing {
namespace {

using tillerd::Json;

TEST(AccessibilityBus, GivesTheFocusedElementAndItsSelection) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "needs a session bus: run it under dbus-run-session";
  Xvfb x;
  Folder data;
  Desktop desktop(x, data);
  Client text(x.display(), text_client("Notes", "alpha beta gamma"));
  Json window;
  ASSERT_TRUE(eventually([&] {
    Json listed = desktop.call("windows")["structuredContent"]["windows"];
    for (const Json& w : listed) {
      if (w["title"] == "Notes") window = w;
    }
    return !window.is_null();
  }));
  click(x.display(), window["x"].get<int>() + 40, window["y"].get<int>() + window["height"].get<int>() - 200 + 6, 3);
  Json context;
  ASSERT_TRUE(eventually([&] {
    context = desktop.call("context")["structuredContent"];
    return context.contains("selection");
  })) << context.dump();
  EXPECT_EQ(context, (Json{{"app", "TillerText"},
                           {"pid", text.pid()},
                           {"window", "Notes"},
                           {"focused", "text"},
                           {"selection", "alpha beta gamma"}}));
}

}  // namespace
}  // namespace helper::testing
