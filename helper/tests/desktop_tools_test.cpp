// The windows, window and context tools over a recording platform,
// for what a real display never shows: missing permissions, windows without
// titles or of odd sizes, a platform that refuses, and how each argument is
// read before anything is asked of the platform.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_platform.hpp"
#include "tools/tools.hpp"
#include "windows/context.hpp"

namespace helper {
namespace {

using tillerd::Json;

// Each test owns one recording platform; a case sets its fields before calling and reads what it
// was asked afterwards.
struct DesktopToolsTest : ::testing::Test {
  testing::FakePlatform platform;

  // Runs one tool to its end on an io_context of its own, so the call has finished when this
  // returns; get rethrows anything the coroutine threw.
  Answer call(const std::string& name, Json arguments = Json::object()) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, Tools::call(platform, name, std::move(arguments)), boost::asio::use_future);
    io.run();
    return done.get();
  }
};

// Coordinates and sizes are cut toward zero (-10.7 gives -10, 640.9 gives 640). An empty title
// drops its quoted part, and an empty app leaves its blank. A window with a side under 40 is left
// out: 39.9 and 39 go, while 40 by 40 stays.
TEST_F(DesktopToolsTest, WindowsLinesAndWhatTheyLeaveOut) {
  platform.in_front.app = "Files";
  platform.listed = {
      Window{4242, 10, "Files", "Home", Rect{-10.7, 25.2, 640.9, 480}},
      Window{7, 11, "Term", "", Rect{0, 0, 400, 300}},
      Window{8, 11, "Term", "Strip", Rect{0, 0, 400, 39.9}},
      Window{9, 11, "Term", "Narrow", Rect{0, 0, 39, 400}},
      Window{10, 0, "", "Bare", Rect{5, 5, 40, 40}},
  };
  Answer answer = call("windows");
  EXPECT_EQ(answer.text,
            "Files is in front.\n"
            "4242  Files \u201cHome\u201d  at (-10, 25), 640\u00d7480\n"
            "7  Term  at (0, 0), 400\u00d7300\n"
            "10   \u201cBare\u201d  at (5, 5), 40\u00d740");
  EXPECT_FALSE(answer.failed);
  EXPECT_FALSE(answer.image);
  ASSERT_TRUE(answer.data);
  EXPECT_EQ((*answer.data)["front"], "Files");
  // The structured data keeps the id as a string and the geometry as whole numbers, cut the same
  // way as in the text.
  EXPECT_EQ((*answer.data)["windows"][0], (Json{{"id", "4242"}, {"app", "Files"}, {"title", "Home"}, {"x", -10},
                                                {"y", 25}, {"width", 640}, {"height", 480}}));

  // With nothing in front, no windows and titles not readable, the front line still comes with its
  // empty name. A blank line follows where the windows would be, then the permission sentence.
  platform.in_front = {};
  platform.listed = {};
  platform.readable = false;
  EXPECT_EQ(call("windows").text, " is in front.\n\nTitles show once Ostrel Computer has Screen Recording permission.");
}

// Each action reaches the platform as a number after the window id: float 5, close 1, focus 0, and
// an unknown action -1. The unknown action is still asked, so the platform's refusal decides
// between the refusal sentence and the no-action one.
TEST_F(DesktopToolsTest, WindowChangesAsTheArgumentsSayAndRefusalsAsSentences) {
  platform.listed = {Window{4242, 10, "Files", "Home", Rect{0, 0, 640, 480}},
                     Window{5, 10, "", "Thin", Rect{0, 0, 640, 39}}};
  struct Case {
    Json arguments;
    WindowRefusal refusal;
    std::string text;
    std::string change;  // what the platform was asked, or empty
  };
  // Window 5 is 39 high, so it counts as not on screen and the platform is never asked. A
  // not_on_screen refusal that comes after asking gives the same sentence.
  const Case cases[] = {
      {{{"window", "4242"}, {"action", "float"}, {"x", 1}, {"y", 2.0}}, WindowRefusal::none,
       "Did float to window 4242. The screen did not change.", "change 4242 5"},
      {{{"window", "4242"}, {"action", "close"}}, WindowRefusal::no_close_button, "The window has no close button.",
       "change 4242 1"},
      {{{"window", "4242"}, {"action", "focus"}}, WindowRefusal::not_changeable,
       "Files doesn't let its window 4242 be changed.", "change 4242 0"},
      {{{"window", "4242"}, {"action", "spin"}}, WindowRefusal::not_changeable,
       "Files doesn't let its window 4242 be changed.", "change 4242 -1"},
      {{{"window", "4242"}, {"action", "spin"}}, WindowRefusal::none, "There is no window action 'spin'.",
       "change 4242 -1"},
      {{{"window", "5"}, {"action", "focus"}}, WindowRefusal::none,
       "There is no window 5 on screen. List them with windows.", ""},
      {{{"window", "4242"}, {"action", "focus"}}, WindowRefusal::not_on_screen,
       "There is no window 4242 on screen. List them with windows.", "change 4242 0"},
  };
  for (const Case& c : cases) {
    // A fresh platform per case keeps each case's recorded calls apart from the others'.
    testing::FakePlatform fresh;
    fresh.listed = platform.listed;
    fresh.refusal = c.refusal;
    boost::asio::io_context io;
    Json arguments = c.arguments;
    // A settle time of zero keeps each change from waiting afterwards.
    arguments["settle_ms"] = 0;
    auto done = boost::asio::co_spawn(io, Tools::call(fresh, "window", arguments), boost::asio::use_future);
    io.run();
    Answer answer = done.get();
    EXPECT_EQ(answer.text, c.text) << c.arguments.dump();
    // Only the float case counts as done. Any refusal, any case that never reached the platform
    // and any sentence beginning with There is a failure.
    EXPECT_EQ(answer.failed, c.refusal != WindowRefusal::none || c.change.empty() || c.text.starts_with("There"))
        << c.arguments.dump();
    std::vector<std::string> asked;
    if (!c.change.empty()) asked.push_back(c.change);
    // The screen's pictures that settling takes are not what is asked of the window.
    std::vector<std::string> calls = fresh.calls();
    std::erase(calls, "capture");
    EXPECT_EQ(calls, asked) << c.arguments.dump();
  }
  // An empty app name still makes the sentence, beginning with its blank.
  platform.listed = {Window{6, 10, "", "", Rect{0, 0, 640, 480}}};
  platform.refusal = WindowRefusal::not_changeable;
  EXPECT_EQ(call("window", {{"window", "6"}, {"action", "focus"}}).text, " doesn't let its window 6 be changed.");
  // Without Accessibility permission, the permission sentence takes the place of the refusal,
  // though the window and the refusal are unchanged.
  platform.trusted = false;
  EXPECT_EQ(call("window", {{"window", "6"}, {"action", "focus"}}).text,
            "Ostrel Computer doesn't have Accessibility permission yet. Grant it in System Settings \u203a Privacy & "
            "Security \u203a Accessibility.");
}

// Without Accessibility, the context keeps app, bundleId and pid in both text and data, adds the
// permission sentence, and still does not fail.
TEST_F(DesktopToolsTest, ContextLinesAndWhatIsLeftOutWithoutAccessibility) {
  platform.in_front = Front{"Files", 42, "org.gnome.Nautilus.desktop", "Home", "file:///home", "text", "some"};
  Answer answer = call("context");
  // One line per fact, in the order of their keys.
  EXPECT_EQ(answer.text,
            "app: Files\nbundleId: org.gnome.Nautilus.desktop\nfocused: text\npid: 42\nselection: some\nurl: "
            "file:///home\nwindow: Home");
  EXPECT_FALSE(answer.failed);

  platform.trusted = false;
  answer = call("context");
  EXPECT_EQ(answer.text,
            "app: Files\nbundleId: org.gnome.Nautilus.desktop\npid: 42\nOstrel Computer doesn't have Accessibility "
            "permission yet. Grant it in System Settings \u203a Privacy & Security \u203a Accessibility.");
  EXPECT_EQ(*answer.data, (Json{{"app", "Files"}, {"bundleId", "org.gnome.Nautilus.desktop"}, {"pid", 42}}));
  EXPECT_FALSE(answer.failed);

  // An empty front gives no fact lines at all, only the sentence.
  platform.in_front = {};
  EXPECT_EQ(call("context").text,
            "Ostrel Computer doesn't have Accessibility permission yet. Grant it in System Settings \u203a Privacy & "
            "Security \u203a Accessibility.");
}

// first_characters cuts after at most `most` characters as a reader counts them. An e with its
// combining accent, two regional indicators making a flag, a joined emoji sequence, and CR LF each
// count as one.
TEST(FirstCharacters, CountsWhatAPersonSeesAsOneCharacter) {
  struct Case {
    std::string text;
    size_t most;
    std::string first;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1, "\U0001F1E9\U0001F1EA"},  // two flags
      {"\U0001F469\u200D\U0001F4BB!", 1, "\U0001F469\u200D\U0001F4BB"},
      {"a\r\nb", 2, "a\r\n"},
      {"", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Context::first_characters(c.text, c.most), c.first) << c.text;
}

}  // namespace
}  // namespace helper
