// The screenshot and actions tools on a recording platform, where the
// permissions can be taken away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stop_token>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// A list whose caller goes away `after` into it: what the platform was
// asked to do, and how long the call took (a figure for the output).
struct Stopped {
  std::vector<std::string> calls;
  std::chrono::milliseconds took;
};

Stopped caller_gone(const Json& actions, std::chrono::milliseconds after) {
  FakePlatform platform;
  boost::asio::io_context io;
  std::stop_source caller;
  auto start = std::chrono::steady_clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::string name = "actions";
        Json arguments{{"actions", actions}, {"screenshot", true}};
        (void)co_await Tools::call(platform, name, arguments, caller.get_token());
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(io, after);
        co_await timer.async_wait(boost::asio::use_awaitable);
        caller.request_stop();
      },
      boost::asio::detached);
  io.run();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::vector<std::string> calls = platform.calls();
  // The thumbnail taken before the list is not the list's.
  std::erase(calls, "capture");
  return Stopped{calls, took};
}

// When its caller goes away, a list stops at its next event and lets go of
// what it holds; what the list would have done after that never happens,
// and nothing is settled or pictured for an answer nobody reads.
TEST(Tools, AListStopsWhenItsCallerHasGone) {
  using namespace std::chrono_literals;
  std::string text(4000, 'x');
  struct Case {
    const char* what;
    Json actions;
    std::vector<std::string> first;  // the calls it begins with
  } cases[] = {
      {"typing", Json::array({{{"type", "type"}, {"text", text}}, {{"type", "key"}, {"keys", "Return"}}}),
       {"type xxxxxxxxxxxxxxxx"}},
      {"a held key", Json::array({{{"type", "hold_key"}, {"keys", "a"}, {"duration_ms", 60000}}, {{"type", "move"}}}),
       {"hold 0", "key a down"}},
      {"a wait", Json::array({{{"type", "wait"}, {"duration_ms", 60000}}, {{"type", "move"}}}), {}},
  };
  for (const Case& c : cases) {
    Stopped stopped = caller_gone(c.actions, 100ms);
    ASSERT_FALSE(stopped.calls.empty()) << c.what;
    EXPECT_EQ(stopped.calls.back(), "release") << c.what << ": it lets go of what it holds";
    EXPECT_EQ(std::count(stopped.calls.begin(), stopped.calls.end(), "release"), 1) << c.what;
    EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), stopped.calls.begin())) << c.what;
    size_t typed = std::count_if(stopped.calls.begin(), stopped.calls.end(),
                                 [](const std::string& call) { return call.starts_with("type "); });
    EXPECT_LT(typed, text.size() / 16) << c.what << ": typing goes no further";
    EXPECT_EQ(std::count(stopped.calls.begin(), stopped.calls.end(), "key a up"), 0) << c.what;
    EXPECT_EQ(std::count(stopped.calls.begin(), stopped.calls.end(), "key Return down"), 0) << c.what;
    EXPECT_EQ(std::count(stopped.calls.begin(), stopped.calls.end(), "move 0 0"), 0) << c.what;
    std::printf("%s: stopped after %lld ms, %zu calls\n", c.what, (long long)stopped.took.count(), stopped.calls.size());
  }
}

}  // namespace
}  // namespace helper::testing
