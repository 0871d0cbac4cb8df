// The screenshot and actions tools on a recording platform, where the
// permissions can be taken away.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/fake_platform.hpp"
#include "tools/sentences.hpp"
#include "tools/tools.hpp"

namespace helper::testing {
namespace {

using tillerd::Json;

Answer call(FakePlatform& platform, const std::string& name, const Json& arguments) {
  boost::asio::io_context io;
  Answer answer;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { answer = co_await Tools::call(platform, name, arguments); },
      boost::asio::detached);
  io.run();
  return answer;
}

TEST(Tools, AnswerAsThePermissionsAllow) {
  const Json moved = Json::array({{{"type", "move"}, {"x", 1}, {"y", 2}}});
  const std::string did = "Did 1 of 1 actions. The pointer is at (1, 2). The screen did not change.";
  struct Case {
    bool trusted, readable;
    std::string name;
    Json arguments;
    std::string text;
    bool failed, picture;
  } cases[] = {
      {true, false, "screenshot", {{"settle_ms", 0}}, sentences::screen_recording, true, false},
      {false, true, "actions", {{"actions", moved}}, sentences::accessibility, true, false},
      {true, true, "actions", {{"actions", moved}, {"settle_ms", 0}, {"screenshot", true}}, did, false, true},
      // Without screen recording the picture is left out, and nothing fails.
      {true, false, "actions", {{"actions", moved}, {"settle_ms", 0}, {"screenshot", true}}, did, false, false},
      {true, true, "actions", {{"actions", moved}, {"settle_ms", 0}, {"screenshot", "yes"}}, did, false, false},
      {true, true, "actions", {{"actions", {{"type", "move"}}}}, "actions needs at least one action.", true, false},
      {true, true, "actions", Json::object(), "actions needs at least one action.", true, false},
      {true, true, "screenshot", {{"settle_ms", 0}, {"region", {0, 0, 1280, 800}}},
       "The region [0, 0, 1280, 800], enlarged to 1456\u00d7910; positions are still the full screen's.", false, true},
      {true, true, "Screenshot", Json::object(), "There is no tool 'Screenshot'.", true, false},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.trusted = c.trusted;
    platform.readable = c.readable;
    platform.picture = Pixels{1280, 800, 1280 * 4, std::vector<uint8_t>(1280 * 800 * 4, 0x40)};
    Answer answer = call(platform, c.name, c.arguments);
    EXPECT_EQ(answer.text, c.text) << c.arguments.dump();
    EXPECT_EQ(answer.failed, c.failed) << c.arguments.dump();
    EXPECT_EQ(answer.image.has_value(), c.picture) << c.arguments.dump();
    EXPECT_FALSE(answer.data);
  }
}

}  // namespace
}  // namespace helper::testing
