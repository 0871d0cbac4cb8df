// The context tool through the real OstrelComputer on a private display,
// without an accessibility bus: the app in front with its desktop entry,
// its window's title, and the text selected in it (the PRIMARY selection,
// given only while its owner is the app in front). The GTK test client
// neither offers itself on an accessibility bus nor starts a session bus.
#include <gtest/gtest.h>

#include <string>

#include "support/desktop.hpp"

namespace helper::testing {
namespace {

using tillerd::Json;

struct ContextTest : ::testing::Test {
  Xvfb x;
  Folder data;
  std::unique_ptr<Desktop> desktop;

  ContextTest() {
    data.write("data/applications/org.tiller.Text.desktop",
               "[Desktop Entry]\nType=Application\nName=Tiller Text\nExec=false\nStartupWMClass=TillerText\n");
    desktop = std::make_unique<Desktop>(x, data, std::vector<std::pair<std::string, std::string>>{
                                                     {"DBUS_SESSION_BUS_ADDRESS", ""}});
  }

  std::unique_ptr<Client> text(const std::string& title, const std::string& content) {
    return std::make_unique<Client>(x.display(), text_client(title, content),
                                    std::vector<std::string>{"NO_AT_BRIDGE=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
  }

  Json context() { return desktop->call("context")["structuredContent"]; }

  // Triple-clicks the first line of the text client's window.
  void select_line(const std::string& title) {
    Json window;
    ASSERT_TRUE(eventually([&] {
      Json listed = desktop->call("windows")["structuredContent"]["windows"];
      for (const Json& w : listed) {
        if (w["title"] == title) window = w;
      }
      return !window.is_null();
    }));
    // The text begins at the client area's top, 200 points above the frame's bottom.
    int x = window["x"].get<int>() + 40;
    int y = window["y"].get<int>() + window["height"].get<int>() - 200 + 6;
    click(this->x.display(), x, y, 3);
  }
};

TEST_F(ContextTest, TheAppInFrontItsWindowAndTheSelection) {
  Json nothing = desktop->call("context");
  EXPECT_EQ(nothing["content"][0]["text"], "");
  EXPECT_EQ(nothing["structuredContent"], Json::object());

  auto text = this->text("Notes", "alpha beta gamma");
  select_line("Notes");
  ASSERT_TRUE(eventually([&] { return context().contains("selection"); })) << context().dump();
  Json result = desktop->call("context");
  EXPECT_EQ(result["structuredContent"], (Json{{"app", "Tiller Text"},
                                               {"bundleId", "org.tiller.Text.desktop"},
                                               {"pid", text->pid()},
                                               {"selection", "alpha beta gamma"},
                                               {"window", "Notes"}}));
  EXPECT_EQ(result["content"][0]["text"], "app: Tiller Text\nbundleId: org.tiller.Text.desktop\npid: " +
                                              std::to_string(text->pid()) +
                                              "\nselection: alpha beta gamma\nwindow: Notes");
  EXPECT_EQ(result["isError"], false);

  // Another app in front: the selection it does not hold is not its.
  Client pad(x.display(), windows_client("TillerPad", {"Pad:300x200+700+400"}));
  auto ids = pad.windows(1);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(eventually([&] { return context()["app"] == "TillerPad"; })) << context().dump();
  EXPECT_EQ(context(), (Json{{"app", "TillerPad"}, {"pid", pad.pid()}, {"window", "Pad"}}));
}

TEST_F(ContextTest, ALongSelectionComesBackAsItsFirst4000Characters) {
  // Each character an "e" and a combining acute accent: two code points, one character.
  std::string line;
  for (int i = 0; i < 5000; ++i) line += "e\u0301";
  auto text = this->text("Long", line);
  select_line("Long");
  ASSERT_TRUE(eventually([&] { return context().contains("selection"); })) << context().dump();
  std::string selection = context()["selection"];
  EXPECT_EQ(selection, line.substr(0, 4000 * 3));
}

// Some 300 KB of text: more than the owner puts in one property, so it
// hands it over in pieces.
TEST_F(ContextTest, ASelectionGivenInPiecesIsRead) {
  auto text = std::make_unique<Client>(x.display(), text_client("Big", std::string(1000, 'a'), 300),
                                       std::vector<std::string>{"NO_AT_BRIDGE=1"});
  select_line("Big");
  ASSERT_TRUE(eventually([&] { return context().contains("selection"); })) << context().dump().substr(0, 200);
  EXPECT_EQ(context()["selection"], std::string(4000, 'a'));
}

}  // namespace
}  // namespace helper::testing
