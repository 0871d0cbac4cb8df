// The holder with the real daemon: `tillerd connect` finds or starts it, the
// terminals outlive the daemon, and unlinking ends them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "held/wire.hpp"
#include "json.hpp"
#include "holder_peer.hpp"
#include "linked_daemon.hpp"
#include "processes.hpp"

namespace {

using namespace std::chrono_literals;
using support::HolderPeer;
using support::Json;
using support::LinkedDaemon;
using support::long_wait;

pid_t holder_of(LinkedDaemon& rig) { return HolderPeer(support::holder_socket(rig.folder())).holder_pid(); }

TEST(HeldDaemon, UnlinkingStopsTheHolder) {
  LinkedDaemon rig;
  pid_t holder = holder_of(rig);
  ASSERT_GT(holder, 0);
  rig.connection().close(4401, "unlinked");
  ASSERT_EQ(rig.daemon().wait_exit(long_wait), 1);
  EXPECT_TRUE(support::wait_gone(holder));
}

TEST(HeldDaemon, AHolderThatNeverGreetsDoesNotHoldUpTheDaemon) {
  LinkedDaemon rig;
  std::string socket = support::holder_socket(rig.folder());
  rig.daemon().signal(SIGKILL);
  ASSERT_TRUE(rig.daemon().wait_exit(long_wait));
  support::stop_holder(socket);
  // Something that takes connections on the holder's socket and never says a word.
  ::unlink(socket.c_str());
  auto silent = tillerd::held::wire::listen(socket);
  ASSERT_TRUE(silent);

  support::DaemonProcess again({"connect"}, rig.env());
  rig.reconnected();
  EXPECT_EQ(rig.request("ping")["result"], Json::object());
  EXPECT_TRUE(again.wait_err("terminals end with this process: the holder didn't greet within 5 s", long_wait))
      << again.err();
  // The holder there could not be used, and the log says why.
  EXPECT_NE(again.err().find("starting a new holder: the holder didn't greet within 5 s"), std::string::npos)
      << again.err();
  ::close(*silent);
}

// Finding no holder is the usual start, not an error: the log says so plainly,
// both with no socket at all and with one left by a holder that has ended.
TEST(HeldDaemon, FindingNoHolderIsToldPlainly) {
  const std::string plainly = "no holder was running: starting a new one";
  LinkedDaemon rig;
  std::string socket = support::holder_socket(rig.folder());
  EXPECT_TRUE(rig.daemon().wait_err(plainly, long_wait)) << rig.daemon().err();
  rig.daemon().signal(SIGKILL);
  ASSERT_TRUE(rig.daemon().wait_exit(long_wait));
  support::stop_holder(socket);
  ASSERT_TRUE(std::filesystem::exists(socket));

  support::DaemonProcess again({"connect"}, rig.env());
  rig.reconnected();
  EXPECT_TRUE(again.wait_err(plainly, long_wait)) << again.err();
  for (const auto* log : {&rig.daemon(), &again}) {
    EXPECT_EQ(log->err().find("starting a holder"), std::string::npos) << log->err();
    EXPECT_EQ(log->err().find("No such file"), std::string::npos) << log->err();
    EXPECT_EQ(log->err().find("Connection refused"), std::string::npos) << log->err();
  }
}

}  // namespace

namespace {

std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

// A terminal tool's JSON answer; fails the test on an error answer.
Json tool(LinkedDaemon& rig, const std::string& name, const Json& arguments) {
  Json result = rig.call(name, arguments);
  EXPECT_FALSE(result["isError"].get<bool>()) << name << ": " << result.dump();
  return Json::parse(text_of(result));
}

void kill_daemon(LinkedDaemon& rig) {
  rig.daemon().signal(SIGKILL);
  ASSERT_TRUE(rig.daemon().wait_exit(long_wait));
}

TEST(HeldDaemon, TerminalsOutliveTheDaemon) {
  LinkedDaemon rig;
  Json opened = tool(rig, "terminal_open", {{"command", "export X=1"}});
  std::string id = opened["id"].get<std::string>();
  pid_t holder = holder_of(rig);
  kill_daemon(rig);

  support::DaemonProcess again({"connect"}, rig.env());
  rig.reconnected();
  EXPECT_EQ(holder_of(rig), holder);
  EXPECT_NE(text_of(rig.call("terminal_list")).find(id), std::string::npos);
  Json sent = tool(rig, "terminal_send",
                   {{"terminal", id}, {"text", "echo X-is-$X"}, {"key", "enter"}, {"until", "X-is-1"}});
  EXPECT_NE(sent.dump().find("X-is-1"), std::string::npos) << sent.dump();
}

TEST(HeldDaemon, TheHolderStaysWhileATerminalIsOpen) {
  support::RigOptions fast;
  fast.time_scale = 30;  // the holder checks every 167 ms and ends after 2 s idle
  LinkedDaemon rig(fast);
  std::string id = tool(rig, "terminal_open", Json::object())["id"].get<std::string>();
  pid_t holder = holder_of(rig);
  kill_daemon(rig);
  // Nothing to wait for: a holder that ended now would have done so within
  // one idle limit and a check.
  std::this_thread::sleep_for(3s);
  ASSERT_FALSE(support::gone(holder));

  {
    HolderPeer peer(support::holder_socket(rig.folder()));
    ASSERT_TRUE(peer.line());
    peer.send(tillerd::json::compact(Json{
                  {"id", 1},
                  {"method", "tool"},
                  {"params", {{"arguments", {{"terminal", id}}}, {"by", "agent"}, {"name", "terminal_close"}}}}) +
              "\n");
    auto reply = peer.line();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(*reply).count("error"), 0u) << *reply;
  }
  EXPECT_TRUE(support::wait_gone(holder));
}

TEST(HeldDaemon, ACallWaitingWhenTheHolderDiesFailsAtOnce) {
  std::optional<LinkedDaemon> made(std::in_place);
  LinkedDaemon& rig = *made;
  pid_t holder = holder_of(rig);
  std::string started = rig.folder() / "started";
  // A command in the caller's terminal: once it has touched the file, the holder is running it.
  auto waiting = std::async(std::launch::async, [&] {
    return rig.call("bash", {{"command", "touch '" + started + "'; sleep 600"}, {"timeout", 600000}}, "agent");
  });
  auto deadline = std::chrono::steady_clock::now() + long_wait;
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(started));
  ::kill(holder, SIGKILL);
  Json result = waiting.get();
  EXPECT_TRUE(result["isError"].get<bool>());
  EXPECT_EQ(text_of(result), "the terminals' holder went, and its terminals with it");
  EXPECT_TRUE(rig.daemon().wait_err("the holder went: its terminals ended", long_wait));

  // The command the holder was running had no one left to end it: the rig does.
  std::string folder = "TMPDIR=" + rig.folder().path();
  made.reset();
  EXPECT_TRUE(support::living_with(folder).empty());
}

// Events go only to the connection that said "connected" last.
TEST(HeldDaemon, EventsGoToTheLatestConnectedOnly) {
  support::TempFolder folder;
  support::HeldHolder holder(folder / "h.sock", folder / "h.log",
                             {{"HOME", folder.path()}, {"TMPDIR", folder.path()}});
  auto next_event = [](HolderPeer& peer) -> Json {
    for (;;) {
      auto line = peer.line();
      if (!line) return nullptr;
      Json value = Json::parse(*line);
      if (value.contains("event")) return value["event"];
    }
  };
  HolderPeer a(holder.socket()), b(holder.socket());
  ASSERT_TRUE(a.line() && b.line());
  a.send("{\"method\":\"connected\"}\n");
  EXPECT_EQ(next_event(a)["method"], "surfaces/changed");
  b.send("{\"method\":\"connected\"}\n");
  EXPECT_EQ(next_event(b)["method"], "surfaces/changed");
  a.send("{\"method\":\"disconnected\"}\n");  // not the current one: changes nothing

  b.send(R"({"id":1,"method":"tool","params":{"arguments":{},"by":"agent","name":"terminal_open"}})" "\n");
  // The announcement of the new terminal comes before the reply that opened it.
  auto first = b.line();
  ASSERT_TRUE(first);
  Json changed = Json::parse(*first)["event"];
  EXPECT_EQ(changed["method"], "surfaces/changed") << *first;
  EXPECT_EQ(changed["params"]["surfaces"].size(), 1u) << changed.dump();
  // A gets no event: the next line it reads is the reply to its own request.
  a.send("{\"id\":7,\"method\":\"nope\"}\n");
  EXPECT_EQ(a.line(), R"({"error":"the holder doesn't know 'nope'","id":7})");
}

}  // namespace
