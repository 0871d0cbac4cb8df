// The windows and window tools through the real OstrelComputer on a private
// X display, with windows of our own test client: the list front to back
// with frames, what it leaves out, and each change as the list then shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "support/desktop.hpp"
#include "x11/size_hints.hpp"

namespace helper::testing {
namespace {

using tillerd::Json;

struct WindowsTest : ::testing::Test {
  Xvfb x;
  Folder data;
  Desktop desktop{x, data};

  Json listed() { return desktop.call("windows")["structuredContent"]["windows"]; }

  // The listed window with that id, or null.
  Json find(uint32_t id) {
    for (const Json& window : listed()) {
      if (window["id"] == std::to_string(id)) return window;
    }
    return Json();
  }

  // The id of the window with that title, once `count` windows are listed;
  // 0 when they never are.
  uint32_t titled(const std::string& title, size_t count) {
    uint32_t id = 0;
    bool found = eventually([&] {
      Json windows = listed();
      for (const Json& window : windows) {
        if (window["title"] == title) id = uint32_t(std::stoul(window["id"].get<std::string>()));
      }
      return id != 0 && windows.size() == count;
    });
    return found ? id : 0;
  }

  std::string change(uint32_t id, Json arguments) {
    arguments["window"] = std::to_string(id);
    arguments["settle_ms"] = 0;
    return desktop.text("window", arguments);
  }
};

TEST_F(WindowsTest, ListsWindowsFrontToBackWithTheirFrames) {
  // Decorated windows, the last mapped in front; bare ones 39 and 40 high.
  Client client(x.display(), windows_client("TillerPad", {"Back:300x200+40+50", "Front:200x100+500+300",
                                                          "Strip:300x39+100+600!", "Ribbon:300x40+100+700!"}));
  auto ids = client.windows(4);
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_TRUE(eventually([&] { return listed().size() == 3; })) << listed().dump();
  // The manager gives each new window the focus in turn.
  Json answer;
  ASSERT_TRUE(eventually([&] {
    answer = desktop.call("windows");
    return answer["structuredContent"]["front"] == "TillerPad";
  }));
  const Json& windows = answer["structuredContent"]["windows"];
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(answer["isError"], false);
  // Stacking order: the last mapped on top.
  EXPECT_EQ(windows[0]["title"], "Ribbon");
  EXPECT_EQ(windows[1]["title"], "Front");
  EXPECT_EQ(windows[2]["title"], "Back");
  EXPECT_EQ(windows[0], (Json{{"id", std::to_string(ids[3])}, {"app", "TillerPad"}, {"title", "Ribbon"},
                              {"x", 100}, {"y", 700}, {"width", 300}, {"height", 40}}));
  // A decorated frame is larger than the client by the decorations, and
  // holds the client's place at its top left.
  const Json& back = windows[2];
  EXPECT_EQ(back["id"], std::to_string(ids[0]));
  EXPECT_EQ(back["x"], 40);
  EXPECT_EQ(back["y"], 50);
  EXPECT_GT(back["width"].get<int>(), 300);
  EXPECT_GT(back["height"].get<int>(), 200);

  std::string expected = "TillerPad is in front.\n";
  for (size_t i = 0; i < windows.size(); ++i) {
    const Json& w = windows[i];
    expected += (i ? "\n" : "") + w["id"].get<std::string>() + "  TillerPad \u201c" + w["title"].get<std::string>() +
                "\u201d  at (" + std::to_string(w["x"].get<int>()) + ", " + std::to_string(w["y"].get<int>()) +
                "), " + std::to_string(w["width"].get<int>()) + "\u00d7" + std::to_string(w["height"].get<int>());
  }
  EXPECT_EQ(answer["content"][0]["text"], expected);
}

TEST_F(WindowsTest, EachChangeShowsInTheList) {
  Client client(x.display(), windows_client("TillerPad", {"One:300x200+40+50", "Two:300x200+500+300"}));
  auto ids = client.windows(2);
  ASSERT_EQ(ids.size(), 2u);
  uint32_t one = ids[0], two = ids[1];
  ASSERT_TRUE(eventually([&] { return listed().size() == 2; }));
  ASSERT_EQ(listed()[0]["id"], std::to_string(two));

  // Whether the screen shows a change within the settle depends on how soon
  // the manager acts; the sentence before it does not.
  EXPECT_TRUE(change(one, {{"action", "focus"}}).starts_with("Did focus to window " + std::to_string(one) + ". The screen "));
  EXPECT_TRUE(eventually([&] { return listed()[0]["id"] == std::to_string(one); })) << listed().dump();

  // Float: a place alone keeps the size, a size alone keeps the place.
  Json before = find(one);
  change(one, {{"action", "float"}, {"x", 10}, {"y", 20}});
  EXPECT_TRUE(eventually([&] { return find(one)["x"] == 10 && find(one)["y"] == 20; })) << find(one).dump();
  EXPECT_EQ(find(one)["width"], before["width"]);
  EXPECT_EQ(find(one)["height"], before["height"]);
  change(one, {{"action", "float"}, {"width", 640}, {"height", 480}});
  EXPECT_TRUE(eventually([&] { return find(one)["width"] == 640 && find(one)["height"] == 480; }))
      << find(one).dump();
  EXPECT_EQ(find(one)["x"], 10);
  EXPECT_EQ(find(one)["y"], 20);
  // Numbers with a fraction, or given as text, are no place.
  change(one, {{"action", "float"}, {"x", 300.5}, {"y", "30"}});
  change(one, {{"action", "float"}, {"x", 12}, {"y", 22}});
  EXPECT_TRUE(eventually([&] { return find(one)["x"] == 12; }));
  EXPECT_EQ(find(one)["y"], 22);

  change(one, {{"action", "fullscreen"}});
  EXPECT_TRUE(eventually([&] {
    Json w = find(one);
    return w["x"] == 0 && w["y"] == 0 && w["width"] == 1280 && w["height"] == 800;
  })) << find(one).dump();
  change(one, {{"action", "unfullscreen"}});
  EXPECT_TRUE(eventually([&] { return find(one)["width"] == 640; })) << find(one).dump();

  change(one, {{"action", "minimize"}});
  EXPECT_TRUE(eventually([&] { return find(one).is_null(); }));
  EXPECT_EQ(change(one, {{"action", "focus"}}),
            "There is no window " + std::to_string(one) + " on screen. List them with windows.");

  EXPECT_TRUE(change(two, {{"action", "close"}}).starts_with("Did close to window " + std::to_string(two) + ". The screen "));
  EXPECT_TRUE(eventually([&] { return listed().empty(); })) << listed().dump();
}

// However small or large the size asked for, the window stays in the list,
// so the agent can always float it back.
TEST_F(WindowsTest, AFloatedWindowStaysListed) {
  Client client(x.display(), windows_client("TillerPad", {"One:300x200+40+50"}));
  auto ids = client.windows(1);
  ASSERT_EQ(ids.size(), 1u);
  uint32_t one = ids[0];
  ASSERT_TRUE(eventually([&] { return !find(one).is_null(); }));
  struct Case {
    int64_t width, height;
    int listed_width, listed_height;  // the frame, once the manager has placed it
  };
  const Case cases[] = {{5, 300, 40, 300},   {0, 300, 40, 300},   {-1, 300, 40, 300},
                        {300, 3, 300, 40},   {-7, -9, 40, 40},    {65536 + 20, 300, -1, 300},
                        {int64_t(1) << 32, 300, -1, 300}};
  for (const Case& c : cases) {
    std::string asked = std::to_string(c.width) + "×" + std::to_string(c.height);
    change(one, {{"action", "float"}, {"x", 10}, {"y", 20}, {"width", c.width}, {"height", c.height}});
    // -1: at least as wide as a listed window, whatever the manager allows.
    EXPECT_TRUE(eventually([&] {
      Json w = find(one);
      if (w.is_null() || w["height"] != c.listed_height) return false;
      return c.listed_width < 0 ? w["width"].get<int>() >= 40 : w["width"] == c.listed_width;
    })) << asked << ": " << listed().dump();
    EXPECT_TRUE(change(one, {{"action", "float"}, {"width", 300}, {"height", 200}})
                    .starts_with("Did float to window " + std::to_string(one) + ". The screen "))
        << asked;
    EXPECT_TRUE(eventually([&] { return find(one)["width"] == 300 && find(one)["height"] == 200; }))
        << asked << ": " << listed().dump();
  }
}

// Terminals and editors ask for sizes in steps of a character from a base,
// and some windows for a shape (WM_NORMAL_HINTS), to which the manager
// brings any size down. A float lands inside the box it asks for, as large
// as the app allows there, as an agent tiling windows side by side needs:
// a terminal's frame within a step of the box each way, a shaped window's
// touching it on one side.
TEST_F(WindowsTest, AFloatLandsInsideTheBoxItAsksFor) {
  // The fixed font's cell is xterm's step: 6 × 13.
  Client xterm(x.display(), {"xterm", "-fn", "6x13", "-T", "Stepper", "-geometry", "80x24+40+50", "-e", "cat"});
  Client client(x.display(), windows_client("TillerPad", {"--shape", "16:9-16:9", "Video:320x180+40+50"}));
  auto ids = client.windows(1);
  ASSERT_EQ(ids.size(), 1u);
  uint32_t stepper = titled("Stepper", 2), video = ids[0];
  ASSERT_NE(stepper, 0u) << listed().dump();

  struct Box {
    const char* what;
    int64_t x, y, width, height;
  };
  const Box boxes[] = {{"the whole screen", 0, 0, 1280, 800},
                       {"the left half", 0, 0, 640, 800},
                       {"the right half", 640, 0, 640, 800},
                       {"a box", 100, 100, 400, 300}};
  auto inside = [](const Json& w, const Box& b) {
    int64_t x = w["x"].get<int64_t>(), y = w["y"].get<int64_t>();
    return x >= b.x && y >= b.y && x + w["width"].get<int64_t>() <= b.x + b.width &&
           y + w["height"].get<int64_t>() <= b.y + b.height;
  };
  auto within_a_step = [](const Json& w, const Box& b) {
    return b.width - w["width"].get<int64_t>() < 6 && b.height - w["height"].get<int64_t>() < 13;
  };
  auto touching = [](const Json& w, const Box& b) { return w["width"] == b.width || w["height"] == b.height; };
  for (const Box& b : boxes) {
    for (uint32_t id : {stepper, video}) {
      std::string asked = std::to_string(id) + " to " + b.what;
      change(id, {{"action", "float"}, {"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}});
      Json w;
      bool landed = eventually([&] {
        w = find(id);
        return !w.is_null() && inside(w, b) && (id == stepper ? within_a_step(w, b) : touching(w, b));
      });
      EXPECT_TRUE(landed) << asked << ": " << w.dump();
    }
  }
}

// However small the float, a window stays listed with a frame of at least
// 40 × 40 (or of the app's own least): a side that would land under it is
// the least allowed beyond it instead, within a step; and it floats back.
TEST_F(WindowsTest, AFloatedWindowStaysListedWhateverSizesItsAppAllows) {
  Client xterm(x.display(), {"xterm", "-fn", "6x13", "-T", "Stepper", "-geometry", "80x24+40+50", "-e", "cat"});
  Client client(x.display(), windows_client("TillerPad", {"--steps", "9x11+3+5", "Steps:300x200+40+50",   //
                                                          "--steps", "7x11+3+5", "Bare:300x200+40+50!",   //
                                                          "--shape", "2:1-4:1", "Wide:300x100+40+50!"}));
  auto ids = client.windows(3);
  ASSERT_EQ(ids.size(), 3u);
  uint32_t stepper = titled("Stepper", 4);
  ASSERT_NE(stepper, 0u) << listed().dump();

  struct Stepped {
    uint32_t id;
    int64_t step_width, step_height;
  };
  const Stepped stepped[] = {{stepper, 6, 13}, {ids[0], 9, 11}, {ids[1], 7, 11}};
  struct Case {
    int64_t width, height;
  };
  const Case cases[] = {{5, 300}, {0, 300}, {-1, 300}, {41, 300}, {300, 3}, {5, 3}};
  // A side within a step inside the box, or, where that would be under 40,
  // within a step beyond 40.
  auto side = [](int64_t got, int64_t box, int64_t step) {
    if (got < 40) return false;
    return (got <= box && got > box - step) || (box - step < 40 && got < 40 + step);
  };
  auto lands = [&](const Json& frame, const Stepped& app, int64_t width, int64_t height) {
    if (frame.is_null()) return false;
    return side(frame["width"].get<int64_t>(), width, app.step_width) &&
           side(frame["height"].get<int64_t>(), height, app.step_height);
  };
  for (const Stepped& app : stepped) {
    std::string id = std::to_string(app.id);
    for (const Case& c : cases) {
      std::string asked = id + " to " + std::to_string(c.width) + "×" + std::to_string(c.height);
      change(app.id, {{"action", "float"}, {"x", 10}, {"y", 20}, {"width", c.width}, {"height", c.height}});
      int64_t width = std::max<int64_t>(c.width, 40), height = std::max<int64_t>(c.height, 40);
      EXPECT_TRUE(eventually([&] { return lands(find(app.id), app, width, height); }))
          << asked << ": " << listed().dump();
      std::string back = change(app.id, {{"action", "float"}, {"width", 400}, {"height", 300}});
      EXPECT_TRUE(back.starts_with("Did float to window " + id + ". The screen ")) << asked << ": " << back;
      if (find(app.id).is_null()) break;  // lost for good
      EXPECT_TRUE(eventually([&] { return lands(find(app.id), app, 400, 300); })) << asked << ": " << listed().dump();
    }
  }

  // Where the frame is the client (no decorations), exactly: a size the app
  // allows comes out as asked, and a window that keeps its shape (2 : 1 to
  // 4 : 1) shrinks the side that overflows it, unless that would take it
  // under 40, where the other side grows instead.
  struct Exact {
    uint32_t id;
    int64_t width, height, listed_width, listed_height;
  };
  const Exact exact[] = {
      {ids[1], 353, 225, 353, 225},  // 3 + 50 × 7, 5 + 20 × 11
      {ids[2], 640, 800, 640, 320},  {ids[2], 1280, 100, 400, 100}, {ids[2], 400, 150, 400, 150},
      {ids[2], 5, 300, 80, 40},      {ids[2], 300, 3, 160, 40},
  };
  for (const Exact& c : exact) {
    std::string asked = std::to_string(c.id) + " to " + std::to_string(c.width) + "×" + std::to_string(c.height);
    change(c.id, {{"action", "float"}, {"x", 10}, {"y", 20}, {"width", c.width}, {"height", c.height}});
    EXPECT_TRUE(eventually([&] {
      Json w = find(c.id);
      return !w.is_null() && w["width"] == c.listed_width && w["height"] == c.listed_height;
    })) << asked << ": " << listed().dump();
  }
}

// The sizes an app allows, for hints the windows above do not have, and for
// hints an app got wrong, which must not stop a float (nor end the helper).
TEST(SizeHints, ASizeIsTheLargestWithinTheBoxOrTheLeastBeyondTheFloor) {
  using Pair = std::optional<std::pair<int32_t, int32_t>>;
  struct Case {
    const char* what;
    Pair steps, base, least, most;
    std::optional<std::array<int32_t, 4>> shape;  // the least and the most width to height, each as n:d
    x11::ClientSize box, floor, allowed;
  };
  const Case cases[] = {
      {"no hints", {}, {}, {}, {}, {}, {1, 7}, {1, 1}, {1, 7}},
      // xterm's hints, in a frame of 1, 1, 20, 5 with a floor of 40 × 40.
      {"xterm, the whole screen", {{6, 13}}, {{4, 4}}, {{10, 17}}, {}, {}, {1278, 775}, {38, 15}, {1276, 771}},
      {"xterm, a size it allows", {{6, 13}}, {{4, 4}}, {{10, 17}}, {}, {}, {40, 30}, {38, 15}, {40, 30}},
      // Down would be under the floor: up beyond it, that side alone.
      {"xterm, under the floor", {{6, 13}}, {{4, 4}}, {{10, 17}}, {}, {}, {39, 275}, {38, 15}, {40, 264}},
      // Under the app's own least, whatever the floor: up to it.
      {"xterm, under its least", {{6, 13}}, {{4, 4}}, {{10, 17}}, {}, {}, {300, 15}, {1, 1}, {298, 17}},
      // Without a base, the least size is the base.
      {"steps from the least", {{6, 6}}, {}, {{10, 10}}, {}, {}, {3, 21}, {1, 1}, {10, 16}},
      // The most caps a size at the largest step below it; so does X's most.
      {"the most", {{6, 10}}, {}, {}, {{45, 45}}, {}, {50, 30}, {1, 1}, {42, 30}},
      {"the most, under the floor", {{6, 10}}, {}, {}, {{45, 45}}, {}, {50, 30}, {44, 1}, {42, 30}},
      {"X's most", {{10, 1}}, {}, {}, {}, {}, {32767, 32767}, {1, 1}, {32760, 32767}},
      {"no steps, a most below the least", {{0, -3}}, {}, {{50, 1}}, {{20, 0}}, {}, {30, 30}, {1, 1}, {20, 30}},
      // Too tall for the shape: lower; too wide: narrower (the base left
      // out); where that is under the floor, the other side grows instead.
      {"a shape, too tall", {}, {}, {}, {}, {{2, 1, 4, 1}}, {640, 800}, {1, 1}, {640, 320}},
      {"a shape, too wide", {}, {}, {}, {}, {{2, 1, 4, 1}}, {1280, 100}, {1, 1}, {400, 100}},
      {"a shape, under the floor", {}, {}, {}, {}, {{2, 1, 4, 1}}, {40, 300}, {40, 40}, {80, 40}},
      {"a shape, the least under the floor", {}, {}, {}, {}, {{2, 1, 4, 1}}, {300, 40}, {40, 40}, {160, 40}},
      {"a video", {}, {}, {}, {}, {{16, 9, 16, 9}}, {638, 775}, {38, 15}, {638, 358}},
      {"a shape beyond the base", {{1, 5}}, {{10, 0}}, {}, {}, {{1, 1, 1, 1}}, {100, 20}, {1, 1}, {30, 20}},
      {"a shape beyond the base, in steps", {{1, 5}}, {{10, 0}}, {}, {}, {{1, 1, 1, 1}}, {52, 100}, {1, 1}, {52, 40}},
      {"a shape of nothing", {}, {}, {}, {}, {{0, 0, 1, 0}}, {40, 300}, {1, 1}, {40, 300}},
  };
  for (const Case& c : cases) {
    xcb_size_hints_t hints{};
    if (c.steps) xcb_icccm_size_hints_set_resize_inc(&hints, c.steps->first, c.steps->second);
    if (c.base) xcb_icccm_size_hints_set_base_size(&hints, c.base->first, c.base->second);
    if (c.least) xcb_icccm_size_hints_set_min_size(&hints, c.least->first, c.least->second);
    if (c.most) xcb_icccm_size_hints_set_max_size(&hints, c.most->first, c.most->second);
    if (c.shape) {
      auto [least_num, least_den, most_num, most_den] = *c.shape;
      xcb_icccm_size_hints_set_aspect(&hints, least_num, least_den, most_num, most_den);
    }
    x11::ClientSize got = x11::allowed(hints, c.box, c.floor, 32767);
    EXPECT_EQ(got.width, c.allowed.width) << c.what;
    EXPECT_EQ(got.height, c.allowed.height) << c.what;
  }
}

// Programs older than _NET_WM_NAME write a title beyond ASCII into WM_NAME
// in Latin-1 or in compound text (ISO 2022): each comes back in UTF-8
// wherever a title shows.
TEST_F(WindowsTest, TitlesAreReadByTheirType) {
  struct Case {
    std::string type, bytes, title;
  };
  const Case cases[] = {
      {"UTF8_STRING", "Grüße ✓ utf8", "Grüße ✓ utf8"},
      {"STRING", "Gr\xfc\xdf" "e latin1", "Grüße latin1"},
      // As Xlib writes it in a UTF-8 locale: Latin-1 in the right half,
      // what no character set holds in a segment of UTF-8.
      {"COMPOUND_TEXT", "Gr\xfc\xdf" "e \x1b%G\xe2\x9c\x93\x1b%@ ctext", "Grüße ✓ ctext"},
      // Greek (ISO 8859-7) and Japanese (JIS X 0208), then Latin-1 again.
      {"COMPOUND_TEXT", "\x1b-F\xe1\xe2\xe3\x1b-A \xe9 \x1b$(B\x46\x7c\x4b\x5c\x1b(B kanji", "αβγ é 日本 kanji"},
  };
  std::vector<std::string> windows;
  for (const Case& c : cases) windows.insert(windows.end(), {"--wm-name", c.type, c.bytes, ":300x200+40+50"});
  // A _NET_WM_NAME comes first.
  windows.insert(windows.end(), {"--wm-name", "STRING", "Old", "New:300x200+40+50"});
  Client client(x.display(), windows_client("TillerPad", windows));
  auto ids = client.windows(std::size(cases) + 1);
  ASSERT_EQ(ids.size(), std::size(cases) + 1);
  ASSERT_TRUE(eventually([&] { return listed().size() == ids.size(); })) << listed().dump();

  std::string text = desktop.text("windows");
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string title = i < std::size(cases) ? cases[i].title : "New";
    EXPECT_EQ(find(ids[i])["title"], title);
    EXPECT_NE(text.find(std::to_string(ids[i]) + "  TillerPad \u201c" + title + "\u201d  at "), std::string::npos)
        << title << " in " << text;
    // In front, it is the context's window.
    change(ids[i], {{"action", "focus"}});
    EXPECT_TRUE(eventually([&] { return desktop.call("context")["structuredContent"]["window"] == title; }))
        << title << ": " << desktop.call("context").dump();
    EXPECT_NE(desktop.text("context").find("\nwindow: " + title), std::string::npos) << title;
  }
}

TEST_F(WindowsTest, RefusalsAreSentences) {
  Client client(x.display(), windows_client("TillerPad", {"One:300x200+40+50", "Strip:300x39+100+600!"}));
  auto ids = client.windows(2);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(eventually([&] { return listed().size() == 1; }));
  std::string one = std::to_string(ids[0]), strip = std::to_string(ids[1]);
  struct Case {
    Json arguments;
    std::string answer;
  };
  const Case cases[] = {
      {{{"window", "+" + one}, {"action", "spin"}}, "There is no window action 'spin'."},
      {{{"window", one}, {"action", "Focus"}}, "There is no window action 'Focus'."},
      {{{"window", one}}, "There is no window action ''."},
      {{{"window", strip}, {"action", "focus"}}, "There is no window " + strip + " on screen. List them with windows."},
      {{{"window", "4294967295"}, {"action", "focus"}},
       "There is no window 4294967295 on screen. List them with windows."},
      {{{"window", ids[0]}, {"action", "focus"}}, "window needs a window id, from windows."},
      {{{"window", "4294967296"}, {"action", "focus"}}, "window needs a window id, from windows."},
      {{{"window", "-1"}, {"action", "focus"}}, "window needs a window id, from windows."},
      {{{"window", " 1"}, {"action", "focus"}}, "window needs a window id, from windows."},
      {{{"action", "focus"}}, "window needs a window id, from windows."},
  };
  for (const Case& c : cases) {
    Json result = desktop.call("window", c.arguments);
    EXPECT_EQ(result["content"][0]["text"], c.answer) << c.arguments.dump();
    EXPECT_EQ(result["isError"], true) << c.arguments.dump();
  }
}

}  // namespace
}  // namespace helper::testing
