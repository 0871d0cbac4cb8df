// The screenshot and actions tools end to end: the real OstrelComputer over
// HTTP on a private X display, with windows of the tests' own that show
// what was painted and record the events they get, and a real xterm to type
// into.
#include <gtest/gtest.h>

#include <signal.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "json.hpp"
#include "platform/platform.hpp"
#include "process.hpp"
#include "support/helper_process.hpp"
#include "support/peer.hpp"
#include "support/x_client.hpp"
#include "support/xvfb.hpp"
#include "text.hpp"

namespace helper::testing {
namespace {

using tillerd::Json;

// Colours as 0xRRGGBB, the form Picture::at returns and near compares, and the fill given to each
// XClient window.
constexpr uint32_t red = 0xff0000, green = 0x00ff00, blue = 0x0000ff, white = 0xffffff;

// A decoded picture: 3 bytes a pixel, red, green, blue.
struct Picture {
  // Both stay 0, with rgb empty, when decoding fails, so a test's size assertion fails before any
  // pixel is read.
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;

  // Pixels are stored row after row, 3 bytes each, so in a picture 4 wide pixel (2, 1) starts at
  // byte (1 × 4 + 2) × 3 = 18. x and y must lie inside width × height.
  uint32_t at(int x, int y) const {
    const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};

// Decodes in two passes with TurboJPEG: the header gives the size, which sets the buffer to width
// × height × 3, then the pixels are unpacked as RGB. A pitch of 0 packs each row at width × 3
// bytes. Any failure gives an empty 0 × 0 picture.
Picture decoded(const std::string& jpeg) {
  Picture picture;
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0, colours = 0;
  if (tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &picture.width,
                          &picture.height, &subsampling, &colours) == 0) {
    picture.rgb.resize(size_t(picture.width) * picture.height * 3);
    if (tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), picture.rgb.data(),
                      picture.width, 0, picture.height, TJPF_RGB, 0) != 0) {
      // A partly decoded picture is dropped whole, so a failed decode cannot pass as a picture of
      // the right size.
      picture = {};
    }
  }
  tjDestroy(decoder);
  return picture;
}

// Whether two colours are alike, as JPEG keeps a flat colour.
bool near(uint32_t a, uint32_t b) {
  // Checks red, green and blue separately by shifting 16, 8 and 0, and allows each up to 24 of
  // 255. So 0xff0000 and 0xe80a05 differ by 23, 10 and 5 and are alike, while 0xff0000 and
  // 0xffffff differ by 255 in green and are not.
  for (int shift : {16, 8, 0}) {
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 24) return false;
  }
  return true;
}

// What a tool call answered.
struct Answered {
  // The text of the last text item in the result's content, or "no answer" when there was no
  // readable result.
  std::string text;
  bool failed = false;
  // The decoded bytes of the last image item. It is empty when the answer carried no image, which
  // is how a test sees a refused screenshot.
  std::optional<std::string> jpeg;
};

// Each test gets its own display x and a helper process started on it. The port the helper reports
// is where call sends its requests. x is declared before helper, so the display is built first and
// destroyed last, outliving the helper.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    HelperProcess::Options options;
    options.env = {{"DISPLAY", x.display()}};
    helper = std::make_unique<HelperProcess>(options);
    // Empty when the helper never became ready; its stderr then explains the failure.
    auto ready = helper->ready();
    ASSERT_TRUE(ready) << helper->err();
    port = *ready;
  }

  // Builds one JSON-RPC tools/call request, posts it to /mcp through exchange, and reads isError
  // and every content item from the answer.
  Answered call(const std::string& name, const Json& arguments) {
    Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                 {"params", {{"name", name}, {"arguments", arguments}}}};
    auto body = tillerd::json::parse(body_of(exchange(port, {http("POST", "/mcp", tillerd::json::compact(request))},
                                                      false, 0ms, 30s)));
    Answered answered;
    // A body that is not JSON, or has no result (a JSON-RPC error, for instance), counts as a
    // failed call, so text expectations fail with a readable message.
    if (!body || !body->contains("result")) {
      answered.text = "no answer";
      answered.failed = true;
      return answered;
    }
    const Json& result = (*body)["result"];
    answered.failed = result["isError"].get<bool>();
    for (const Json& item : result["content"]) {
      if (item["type"] == "text") answered.text = item["text"].get<std::string>();
      // The image data is base64. A bad encoding stops the test at value() instead of passing as
      // an answer without a picture.
      if (item["type"] == "image") answered.jpeg = tillerd::text::unbase64(item["data"].get<std::string>()).value();
    }
    return answered;
  }

  // Whether the test's xterm, its background 0x123456, shows within 20 s:
  // typing into it can start then.
  bool xterm_shows() {
    // Captures through the platform layer directly, not through the helper, so the wait does not
    // depend on the tools under test.
    auto platform = desktop(x.display());
    auto shows = [&] {
      auto pixels = platform->capture();
      if (!pixels) return false;
      // Reads pixel (100, 100), which lies inside the 80×24 xterm placed at the origin: row 100 is
      // stride bytes in, and each pixel takes 4 bytes. The bytes run blue, green, red, so 0x123456
      // reads as p[2] = 0x12, p[1] = 0x34 and p[0] = 0x56.
      const uint8_t* p = &pixels->bytes[size_t(100) * pixels->stride + 100 * 4];
      return p[2] == 0x12 && p[1] == 0x34 && p[0] == 0x56;
    };
    // Polls every 20 ms until the colour shows or 20 s pass. The final shows() decides, so a
    // window that appears at the last moment still counts.
    for (auto until = std::chrono::steady_clock::now() + 20s; !shows() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    return shows();
  }

  // settle_ms defaults to 0 so answers come back at once; the settling tests pass their own value.
  Answered act(const Json& actions, int settle_ms = 0) {
    return call("actions", Json{{"actions", actions}, {"settle_ms", settle_ms}});
  }

  Xvfb x;
  std::unique_ptr<HelperProcess> helper;
  uint16_t port = 0;
};

// Keeps only button presses, in the order they came. Counting them lets a test wait for presses
// that add up across several calls.
auto presses = [](const std::vector<Seen>& seen) {
  std::vector<Seen> found;
  for (const Seen& s : seen) {
    if (s.kind == Seen::press) found.push_back(s);
  }
  return found;
};

// The red window covers x 100–399 and y 50–249. (105, 55) and (394, 244) lie 5–6 pixels inside its
// corners, where JPEG blurring is small. (90, 150) and (410, 150) lie 10 pixels outside its left
// and right edges.
TEST_F(Desktop, AScreenshotShowsWhatWasPainted) {
  XClient left(x.display(), 100, 50, 300, 200, red);
  XClient right(x.display(), 700, 400, 200, 300, green);
  Answered shot = call("screenshot", Json{{"settle_ms", 0}});
  EXPECT_EQ(shot.text, "The screen, 1280\u00d7800.");
  ASSERT_TRUE(shot.jpeg);
  Picture picture = decoded(*shot.jpeg);
  ASSERT_EQ(picture.width, 1280);
  ASSERT_EQ(picture.height, 800);
  EXPECT_TRUE(near(picture.at(250, 150), red));
  EXPECT_TRUE(near(picture.at(105, 55), red));
  EXPECT_TRUE(near(picture.at(394, 244), red));
  EXPECT_TRUE(near(picture.at(800, 550), green));
  EXPECT_FALSE(near(picture.at(90, 150), red));
  EXPECT_FALSE(near(picture.at(410, 150), red));
}

TEST_F(Desktop, ARegionIsEnlargedAndOneOffTheScreenRefused) {
  XClient painted(x.display(), 100, 50, 300, 200, red);
  XClient below(x.display(), 100, 250, 300, 100, blue);
  struct Case {
    Json region;
    std::string text;
    int width, height;
  } cases[] = {
      {{100, 50, 400, 250}, "The region [100, 50, 400, 250], enlarged to 1456\u00d7970; positions are still the full screen's.",
       1456, 970},
      // Corners the other way round: the same rectangle.
      {{400, 250, 100, 50}, "The region [400, 250, 100, 50], enlarged to 1456\u00d7970; positions are still the full screen's.",
       1456, 970},
      // Past the screen's corner: what is on it, stretched over the picture.
      {{1200, 700, 1400, 900}, "The region [1200, 700, 1400, 900], enlarged to 1456\u00d71456; positions are still the full screen's.",
       1456, 1456},
      // Three numbers are no region.
      {{100, 50, 400}, "The screen, 1280\u00d7800.", 1280, 800},
  };
  for (const Case& c : cases) {
    Answered shot = call("screenshot", Json{{"settle_ms", 0}, {"region", c.region}});
    EXPECT_EQ(shot.text, c.text);
    EXPECT_FALSE(shot.failed);
    ASSERT_TRUE(shot.jpeg) << c.text;
    Picture picture = decoded(*shot.jpeg);
    EXPECT_EQ(picture.width, c.width) << c.text;
    EXPECT_EQ(picture.height, c.height) << c.text;
    // Only the cases whose region is exactly the red window are checked by colour: near the
    // corners, 6 pixels in, and at the centre (728, 485), half of 1456 × 970.
    if (c.width == 1456 && c.height == 970) {
      for (auto [px, py] : {std::pair{6, 6}, {728, 485}, {1449, 963}}) EXPECT_TRUE(near(picture.at(px, py), red)) << px;
    }
  }
  // The region's lower edge is the blue window's upper one: it stays out.
  Answered upper = call("screenshot", Json{{"settle_ms", 0}, {"region", {100, 150, 400, 250}}});
  // value_or("") turns a missing image into an empty picture, so the height assertion fails
  // instead of the test crashing.
  Picture half = decoded(upper.jpeg.value_or(""));
  // The region is 300 × 100, half the height of the 300 × 200 case, so its height is 485, half of
  // 970.
  ASSERT_EQ(half.height, 485);
  // Row 480 is 5 rows above the picture's bottom and still red. Blue begins at screen y 250,
  // outside the region.
  EXPECT_TRUE(near(half.at(728, 480), red));

  // The three refused regions are one wholly past the screen's bottom right, one wholly above and
  // left of it, and one of zero width (x 100 to 100). Each gets the same message and no image.
  for (Json region : {Json{2000, 2000, 2100, 2100}, Json{-50, -50, -10, -10}, Json{100, 100, 100, 300}}) {
    Answered refused = call("screenshot", Json{{"settle_ms", 0}, {"region", region}});
    EXPECT_TRUE(refused.failed);
    EXPECT_EQ(refused.text, "The region must have its top left corner above and left of its bottom right one.");
    EXPECT_FALSE(refused.jpeg);
  }
}

// The window sits at (200, 150), so event positions are the click's minus those. The test expects
// "right" to press button 3, a count of 7 to give only 3 presses, a count of 0 to give 1, and
// "Right" in capitals to fall back to button 1.
TEST_F(Desktop, AClickComesWithItsButtonAndCountAtItsPlace) {
  XClient window(x.display(), 200, 150, 400, 300, white);
  struct Case {
    Json action;
    int button;
    size_t count;
  } cases[] = {
      {{{"type", "click"}, {"x", 250}, {"y", 200}, {"button", "right"}, {"count", 2}}, 3, 2},
      {{{"type", "click"}, {"x", 260}, {"y", 210}, {"count", 7}}, 1, 3},
      {{{"type", "click"}, {"x", 270}, {"y", 220}, {"button", "middle"}, {"count", 0}}, 2, 1},
      {{{"type", "click"}, {"x", 280}, {"y", 230}, {"button", "Right"}}, 1, 1},
  };
  // Presses from every case arrive in the same window. before counts those from earlier cases, so
  // each case checks only its own.
  size_t before = 0;
  for (const Case& c : cases) {
    int px = c.action["x"].get<int>(), py = c.action["y"].get<int>();
    Answered answered = act(Json::array({c.action}));
    EXPECT_EQ(answered.text, "Did 1 of 1 actions. The pointer is at (" + std::to_string(px) + ", " +
                                 std::to_string(py) + "). The screen did not change.");
    // The predicate asks for this case's presses on top of the earlier ones.
    auto seen = window.events([&](const std::vector<Seen>& s) { return presses(s).size() >= before + c.count; });
    auto pressed = presses(seen);
    ASSERT_EQ(pressed.size(), before + c.count) << c.action.dump();
    for (size_t i = before; i < pressed.size(); ++i) {
      EXPECT_EQ(pressed[i].detail, c.button);
      EXPECT_EQ(pressed[i].x, px - 200);
      EXPECT_EQ(pressed[i].y, py - 150);
    }
    // Close enough in time for X applications to count them as one click.
    EXPECT_LT(pressed.back().time - pressed[before].time, 200u);
    before = pressed.size();
  }
}

// A full-screen window at the origin reports screen positions unchanged. Going from (100, 100) to
// (220, 160) is 120 by 60, which over 12 steps is 10 by 5 a step, so the held motions run (110,
// 105), (120, 110) … (220, 160).
TEST_F(Desktop, ADragMovesInTwelveStepsWithTheButtonHeld) {
  XClient window(x.display(), 0, 0, 1280, 800, white);
  Answered answered = act(Json::array({{{"type", "drag"}, {"x", 100}, {"y", 100}, {"to_x", 220}, {"to_y", 160}}}));
  EXPECT_EQ(answered.text, "Did 1 of 1 actions. The pointer is at (220, 160). The screen did not change.");
  auto seen = window.events([](const std::vector<Seen>& s) {
    return std::any_of(s.begin(), s.end(), [](const Seen& e) { return e.kind == Seen::release; });
  });
  std::vector<std::pair<int, int>> held;  // motions with the first button down
  std::optional<Seen> pressed, released;
  for (const Seen& e : seen) {
    if (e.kind == Seen::press) pressed = e;
    if (e.kind == Seen::release) released = e;
    // Only motions with button 1 in their state count, which leaves out any motion before the
    // press or after the release.
    if (e.kind == Seen::motion && (e.state & XCB_BUTTON_MASK_1)) held.emplace_back(e.x, e.y);
  }
  ASSERT_TRUE(pressed && released);
  EXPECT_EQ(std::make_pair(pressed->x, pressed->y), std::make_pair(100, 100));
  EXPECT_EQ(pressed->detail, 1);
  std::vector<std::pair<int, int>> steps;
  for (int i = 1; i <= 12; ++i) steps.emplace_back(100 + 10 * i, 100 + 5 * i);
  EXPECT_EQ(held, steps);
  EXPECT_EQ(std::make_pair(released->x, released->y), std::make_pair(220, 160));
}

// X wheel buttons are 4 up, 5 down, 6 left and 7 right. The test expects 4,4 for up×2, three 5s
// for the default, 6 for left×1, four 7s for right×4, and a single 5 for the unknown "sideways".
TEST_F(Desktop, ScrollingTurnsTheWheelEachWay) {
  XClient window(x.display(), 0, 0, 1280, 800, white);
  Answered answered = act(Json::array({
      {{"type", "scroll"}, {"x", 400}, {"y", 300}, {"direction", "up"}, {"amount", 2}},
      {{"type", "scroll"}, {"x", 400}, {"y", 300}},
      {{"type", "scroll"}, {"x", 400}, {"y", 300}, {"direction", "left"}, {"amount", 1}},
      {{"type", "scroll"}, {"x", 400}, {"y", 300}, {"direction", "right"}, {"amount", 4}},
      {{"type", "scroll"}, {"x", 400}, {"y", 300}, {"direction", "sideways"}, {"amount", 1}},
  }));
  EXPECT_EQ(answered.text, "Did 5 of 5 actions. The pointer is at (400, 300). The screen did not change.");
  std::vector<int> expected = {4, 4, 5, 5, 5, 6, 7, 7, 7, 7, 5};
  auto seen = window.events([&](const std::vector<Seen>& s) { return presses(s).size() >= expected.size(); });
  std::vector<int> buttons;
  for (const Seen& e : presses(seen)) buttons.push_back(e.detail);
  EXPECT_EQ(buttons, expected);
}

// Focus sends key events to this window. The expected list says the test wants cmd to act as
// Control, and a space in keys to separate chords. It also expects fn to add no modifier, and the
// shift of hold_key to be gone by the final "a".
TEST_F(Desktop, ChordsHoldTheirModifiersAndLetGoOfThem) {
  XClient window(x.display(), 0, 0, 1280, 800, white);
  window.focus();
  Answered answered = act(Json::array({
      {{"type", "key"}, {"keys", "cmd+s"}},
      {{"type", "key"}, {"keys", "ctrl+shift+T Down"}},
      {{"type", "key"}, {"keys", "fn+Return"}, {"repeat", 2}},
      {{"type", "hold_key"}, {"keys", "shift+a"}, {"duration_ms", 30}},
      {{"type", "key"}, {"keys", "a"}},
  }));
  EXPECT_EQ(answered.text.substr(0, 20), "Did 5 of 5 actions. ");
  const char* modifiers[] = {"Control_L", "Shift_L", "Alt_L", "Super_L"};
  auto is_modifier = [&](const std::string& name) {
    return std::find(std::begin(modifiers), std::end(modifiers), name) != std::end(modifiers);
  };
  auto seen = window.events([&](const std::vector<Seen>& s) {
    // Waits for two releases of "a": one from hold_key and one from the last key.
    return std::count_if(s.begin(), s.end(), [](const Seen& e) { return e.kind == Seen::key_release && e.keysym == "a"; }) == 2;
  });
  std::vector<std::pair<std::string, unsigned>> keys;  // each key pressed, with the modifiers held
  int down = 0;
  for (const Seen& e : seen) {
    if (e.kind == Seen::key_press && !is_modifier(e.keysym)) {
      // The mask keeps only Shift, Control, Mod1 and Mod4, so other state bits, such as held
      // buttons, stay out of the comparison.
      keys.emplace_back(e.keysym, e.state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4));
    }
    // Goes up on each modifier press and down on each release. 0 at the end means every modifier
    // pressed was let go.
    if (is_modifier(e.keysym)) down += e.kind == Seen::key_press ? 1 : e.kind == Seen::key_release ? -1 : 0;
  }
  std::vector<std::pair<std::string, unsigned>> expected = {
      {"s", XCB_MOD_MASK_CONTROL},
      {"t", XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT},
      {"Down", 0},
      {"Return", 0},
      {"Return", 0},
      {"a", XCB_MOD_MASK_SHIFT},
      {"a", 0},
  };
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(down, 0) << "a modifier was left pressed";
}

TEST_F(Desktop, TextOfAnyKindReachesAWindowWholeAndTheKeyboardIsGivenBack) {
  std::string file = ::testing::TempDir() + "typed-" + std::to_string(::getpid());
  std::filesystem::remove(file);
  tillerd::process::Spawn launch;
  // -u8 together with a UTF-8 locale makes xterm pass UTF-8 on to cat, which writes whatever
  // arrives into the file byte for byte.
  launch.argv = {"xterm", "-u8", "-geometry", "80x24+0+0", "-bg", "#123456", "-e", "sh", "-c", "exec cat > \"$0\"", file};
  auto env = tillerd::process::environment();
  // Inherited DISPLAY and locale settings are removed first, so the ones added below are the only
  // ones.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY=") || e.starts_with("LC_") || e.starts_with("LANG"); });
  env.insert(env.end(), {"DISPLAY=" + x.display(), "LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
  launch.env = env;
  auto xterm = tillerd::process::spawn(launch);
  ASSERT_TRUE(xterm) << xterm.error().short_form();
  ASSERT_TRUE(xterm_shows()) << "xterm never showed";

  const std::string text = "h\u00e9llo w\u00f6rld \u20ac\U0001F600\nand \u00e9\u00e9\u00e9 \u00fc\u00df\u00e6\u0153\u2713 "
                           "\u03bb\u0436\u05d0 ASCII too\n"
                           // More characters the keyboard lacks than it has spare keys.
                           "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba\u03bb\u03bc\u03bd\u03be\u03bf"
                           "\u03c0\u03c1\u03c3\u03c4\u03c5\u03c6\u03c7\u03c8\u03c9 "
                           "\u0430\u0431\u0432\u0433\u0434\u0435\u0436\u0437\u0438\u0439\u043a\u043b\u043c\u043d"
                           "\u043e\u043f\u0440\u0441\u0442\u0443\u0444\u0445\u0446\u0447\u0448\u0449\u044a\u044b"
                           "\u044c\u044d\u044e\u044f \u00e9\u03b1\u0430";
  // The click focuses the xterm. Return ends the last line so cat writes it, and ctrl+d on an
  // empty line ends cat's input, so cat exits and xterm with it.
  Answered answered = act(Json::array({
      {{"type", "click"}, {"x", 100}, {"y", 100}},
      {{"type", "type"}, {"text", text}},
      {{"type", "key"}, {"keys", "Return"}},
      {{"type", "key"}, {"keys", "ctrl+d"}},
  }));
  EXPECT_FALSE(answered.failed) << answered.text;
  // Waits up to 20 s for xterm to exit. Otherwise it is killed and reaped, so the file can still
  // be checked and nothing outlives the test.
  auto ended = tillerd::process::poll(*xterm);
  for (auto limit = std::chrono::steady_clock::now() + 20s;
       ended && !*ended && std::chrono::steady_clock::now() < limit; ended = tillerd::process::poll(*xterm)) {
    std::this_thread::sleep_for(20ms);
  }
  if (!ended || !*ended) {
    ::kill(*xterm, SIGKILL);
    (void)tillerd::process::wait(*xterm);
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream typed;
  typed << in.rdbuf();
  // The file holds the text followed by the newline from Return.
  EXPECT_EQ(typed.str(), text + "\n");
  std::filesystem::remove(file);

  // The keyboard is given back: the key that typed a character it lacks
  // names nothing again.
  XClient probe(x.display(), 0, 0, 10, 10, white);
  // Three presses are expected: q, é and a. pressed[1] is the keycode that typed é, which is
  // checked below.
  probe.focus();
  (void)act(Json::array({{{"type", "type"}, {"text", "q\u00e9"}}, {{"type", "key"}, {"keys", "a"}}}));
  auto seen = probe.events([](const std::vector<Seen>& s) {
    return std::any_of(s.begin(), s.end(), [](const Seen& e) { return e.kind == Seen::key_release && e.keysym == "a"; });
  });
  std::vector<int> pressed;
  for (const Seen& e : seen) {
    if (e.kind == Seen::key_press) pressed.push_back(e.detail);
  }
  ASSERT_EQ(pressed.size(), 3u);
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  // Asks for that one keycode's mapping on a separate connection. Every keysym column must be 0,
  // that is NoSymbol.
  auto* map = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, xcb_keycode_t(pressed[1]), 1), nullptr);
  ASSERT_TRUE(map);
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(map);
  for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map); ++i) EXPECT_EQ(keysyms[i], 0u);
  std::free(map);
  xcb_disconnect(c);
}

// A list whose caller has gone stops: typing into an xterm ends soon after
// the client closes its connection, and the button the list held is let go
// of. (What was typed is what cat wrote to the file, a line at a time.)
TEST_F(Desktop, AListStopsWhenItsCallerGoesAway) {
  // The Ending guard below kills and reaps xterm and removes the file on every exit, including a
  // failed ASSERT.
  std::string file = ::testing::TempDir() + "typed-gone-" + std::to_string(::getpid());
  std::filesystem::remove(file);
  tillerd::process::Spawn launch;
  launch.argv = {"xterm", "-geometry", "80x24+0+0", "-bg", "#123456", "-e", "sh", "-c", "exec cat > \"$0\"", file};
  auto env = tillerd::process::environment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
  env.push_back("DISPLAY=" + x.display());
  launch.env = env;
  auto xterm = tillerd::process::spawn(launch);
  ASSERT_TRUE(xterm) << xterm.error().short_form();
  struct Ending {
    pid_t pid;
    std::string file;
    ~Ending() {
      ::kill(pid, SIGKILL);
      (void)tillerd::process::wait(pid);
      std::filesystem::remove(file);
    }
  } ending{*xterm, file};
  ASSERT_TRUE(xterm_shows()) << "xterm never showed";

  // A 55-byte line repeated, then cut to exactly 100000 bytes.
  std::string text;
  while (text.size() < 100000) text += "the quick brown fox jumps over the lazy dog 0123456789\n";
  text.resize(100000);
  // Built by hand because the test needs a connection of its own that it can close in the middle
  // of the call; call() would wait for the answer. mouse_down comes first, so a button is held
  // when the caller leaves.
  Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}};
  request["params"] = {{"name", "actions"},
                       {"arguments",
                        {{"actions", Json::array({{{"type", "mouse_down"}, {"x", 100}, {"y", 100}},
                                                  {{"type", "type"}, {"text", text}}})}}}};
  // Reads 0 while cat has not yet created the file.
  auto size = [&] {
    std::error_code error;
    auto bytes = std::filesystem::file_size(file, error);
    return error ? uintmax_t(0) : bytes;
  };
  // The client goes away once typing has begun: once cat has written a line.
  Peer caller(port);
  ASSERT_TRUE(caller.send(http("POST", "/mcp", tillerd::json::compact(request))));
  // Waits up to 60 s for cat's first line, the sign that typing has begun.
  for (auto until = std::chrono::steady_clock::now() + 60s; size() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  uintmax_t at_close = size();
  ASSERT_GT(at_close, 0u) << "typing had begun";
  // The call is still running: nothing has come back on the connection yet.
  EXPECT_FALSE(caller.heard(0ms)) << "no answer yet";
  caller.close();
  // Typing ends: the file keeps its size for a second.
  auto closed = std::chrono::steady_clock::now(), last_growth = closed;
  uintmax_t last = at_close;
  bool settled = false;
  // Samples every 50 ms. It counts as settled once the size has not changed for a full second, and
  // gives up 60 s after the close.
  while (!settled && std::chrono::steady_clock::now() < closed + 60s) {
    std::this_thread::sleep_for(50ms);
    uintmax_t now = size();
    if (now != last) last_growth = std::chrono::steady_clock::now();
    last = now;
    settled = std::chrono::steady_clock::now() >= last_growth + 1s;
  }
  // Printed so the timing of a run can be seen in its log.
  std::printf("typed before the close: %ju bytes; after it: %ju more, the last %lld ms after the close\n", at_close,
              last - at_close,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(last_growth - closed).count());
  EXPECT_TRUE(settled) << "typing went on a minute after its caller had gone";
  // The whole text takes the helper about a minute to type (16 characters
  // every 8 ms at best), so a list that typed on would reach nearly all of
  // it; what arrives after the close is only what was typed before the
  // helper heard of it, seconds' worth at most.
  EXPECT_LT(last - at_close, text.size() / 10) << "typing went on after its caller had gone";

  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  // Queries the pointer on the root window. A missing reply counts as held, so a lost query fails
  // the expectation instead of passing it.
  auto button_held = [&] {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    bool held = !pointer || (pointer->mask & XCB_BUTTON_MASK_1);
    std::free(pointer);
    return held;
  };
  EXPECT_FALSE(button_held()) << "the button the list pressed was let go of";
  xcb_disconnect(c);
  // A later call still succeeds, so the helper itself kept running.
  EXPECT_FALSE(act(Json::array({{{"type", "move"}, {"x", 5}, {"y", 5}}})).failed) << "and the helper goes on";
}

// In the second case the action with no type fails as action 1, shown as "?". The pointer is still
// at (10, 20) from the first case. "screenshot": true checks that a failed list still returns its
// picture.
TEST_F(Desktop, AListStopsAtTheFailingActionAndLetsGoOfWhatItPressed) {
  XClient window(x.display(), 0, 0, 1280, 800, white);
  struct Case {
    Json actions;
    std::string text;
  } cases[] = {
      {Json::array({{{"type", "move"}, {"x", 10}, {"y", 20}}, {{"type", "key"}, {"keys", "Foo"}}, {{"type", "key"}, {"keys", "Return"}}}),
       "Action 2 (key) failed: There is no key 'Foo'. Did 1 of 3 actions. The pointer is at (10, 20). The screen did "
       "not change."},
      {Json::array({{{"x", 5}}, {{"type", "move"}, {"x", 10}, {"y", 20}}}),
       "Action 1 (?) failed: There is no action ''. Did 0 of 2 actions. The pointer is at (10, 20). The screen did not "
       "change."},
      {Json::array({{{"type", "mouse_down"}, {"x", 30}, {"y", 40}}, {{"type", "wait"}, {"modifiers", {"caps"}}}}),
       "Action 2 (wait) failed: There is no modifier 'caps'. Did 1 of 2 actions. The pointer is at (30, 40). The screen "
       "did not change."},
  };
  for (const Case& c : cases) {
    Answered answered = call("actions", Json{{"actions", c.actions}, {"settle_ms", 0}, {"screenshot", true}});
    EXPECT_TRUE(answered.failed);
    EXPECT_EQ(answered.text, c.text);
    EXPECT_TRUE(answered.jpeg) << "the settled picture stays";
  }
  // The button the failed list pressed was let go of.
  auto seen = window.events([](const std::vector<Seen>& s) {
    return std::any_of(s.begin(), s.end(), [](const Seen& e) { return e.kind == Seen::release; });
  });
  // The third case's mouse_down pressed button 1, so the last event must be that button's release.
  ASSERT_FALSE(presses(seen).empty());
  EXPECT_EQ(seen.back().kind, Seen::release);
  EXPECT_EQ(seen.back().detail, 1);

  // actions given as an object, not an array, counts as no actions at all.
  Answered none = call("actions", Json{{"actions", Json{{"type", "move"}}}});
  EXPECT_EQ(none.text, "actions needs at least one action.");
  EXPECT_TRUE(none.failed);
}

// The right button, 3, is held when SIGTERM arrives. Its release must still reach the window as
// the last event.
TEST_F(Desktop, TheHelperLetsGoOfAHeldButtonWhenItEnds) {
  XClient window(x.display(), 0, 0, 1280, 800, white);
  Answered answered = act(Json::array({{{"type", "mouse_down"}, {"x", 30}, {"y", 40}, {"button", "right"}}}));
  EXPECT_FALSE(answered.failed) << answered.text;
  ::kill(helper->pid(), SIGTERM);
  EXPECT_TRUE(helper->ended());
  auto seen = window.events([](const std::vector<Seen>& s) {
    return std::any_of(s.begin(), s.end(), [](const Seen& e) { return e.kind == Seen::release; });
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kind, Seen::release);
  EXPECT_EQ(seen.back().detail, 3);
}

// A window that changes colour every 20 ms, for `frames` frames or until
// stopped, and ends on `last`.
class Animation {
 public:
  // The thread paints blue on even frames and red on odd ones, 20 ms apart, without end while
  // frames is negative. It then paints last and sets done_. window_, stop_ and done_ are declared
  // before thread_, so they are built before the thread starts.
  Animation(const std::string& display, int frames, uint32_t last)
      : window_(display, 0, 0, 1280, 800, white), thread_([this, frames, last] {
          for (int frame = 0; (frames < 0 || frame < frames) && !stop_; ++frame) {
            window_.fill(frame % 2 ? red : blue);
            std::this_thread::sleep_for(20ms);
          }
          window_.fill(last);
          done_ = true;
        }) {}
  // Setting stop_ ends an endless animation, and join waits for it to finish before window_ is
  // destroyed. A finite one that has already ended is simply joined.
  ~Animation() {
    stop_ = true;
    thread_.join();
  }
  // True only once the last colour has been painted.
  bool done() const { return done_; }

 private:
  XClient window_;
  std::atomic<bool> stop_{false}, done_{false};
  std::thread thread_;
};

TEST_F(Desktop, SettlingWaitsForAnAnimationToStop) {
  // 40 frames of 20 ms is about 800 ms of change before the screen turns green. The screenshot has
  // to wait for it and show green at the centre.
  Animation animation(x.display(), 40, green);
  Answered shot = call("screenshot", Json{{"settle_ms", 1000}});
  EXPECT_TRUE(animation.done()) << "the screenshot came while the screen still changed";
  Picture picture = decoded(shot.jpeg.value_or(""));
  ASSERT_EQ(picture.width, 1280);
  EXPECT_TRUE(near(picture.at(640, 400), green));
}

TEST_F(Desktop, SettlingGivesUpOnAScreenThatNeverStops) {
  // The animation never stops on its own, so done stays false. The call still has to answer
  // despite asking to settle for 1000 ms.
  Animation animation(x.display(), -1, green);
  auto start = std::chrono::steady_clock::now();
  Answered answered = act(Json::array({{{"type", "wait"}, {"duration_ms", 0}}}), 1000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(animation.done());
  EXPECT_TRUE(answered.text.starts_with("Did 1 of 1 actions. ")) << answered.text;
  // The cap: four seconds of change, and no settled screen.
  EXPECT_GE(took, 4s);
}

}  // namespace
}  // namespace helper::testing
