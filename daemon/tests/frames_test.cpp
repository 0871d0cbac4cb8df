// Frames at the edges of what the service may send, through the real daemon
// and its holder: nesting too deep to read, and keys given twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "linked_daemon.hpp"

namespace {

using support::LinkedDaemon;
using support::long_wait;
using tillerd::Json;

std::string nested(size_t depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The reply to a frame sent as it is; fails the test when none comes.
Json reply_to(LinkedDaemon& rig, const std::string& frame, const Json& id) {
  rig.connection().send(frame);
  auto reply = rig.connection().reply(id, long_wait);
  EXPECT_TRUE(reply) << "no reply to " << frame.substr(0, 200) << "\ntillerd's errors:\n" << rig.daemon().err();
  return reply.value_or(Json());
}

// A frame nested a hundred thousand levels deep (about 200 KB) in its id,
// its params or a tool's arguments is refused as unreadable, with the usual
// warning, and the daemon goes on answering.
TEST(Frames, NestingTooDeepIsUnreadableAndTheDaemonGoesOn) {
  LinkedDaemon rig;
  const std::string deep = nested(100000);
  const std::vector<std::string> frames = {
      R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + deep + "}",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"bash","arguments":{"command":"true","x":)" +
          deep + "}}}",
      R"({"jsonrpc":"2.0","id":3,"method":"surfaces/list","params":)" + deep + "}",
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    rig.connection().send(frames[i]);
    // Frames are read in order: once this is answered, the one before was read.
    Json pong = reply_to(rig, R"({"jsonrpc":"2.0","id":"after","method":"ping"})", "after");
    EXPECT_EQ(pong["result"], Json::object()) << pong;
    const std::string warning = "unreadable message: nested deeper than 512 levels";
    EXPECT_TRUE(rig.daemon().wait_until([&](const std::string&, const std::string& err) { return count(err, warning) > i; },
                                        long_wait))
        << rig.daemon().err();
  }
  EXPECT_EQ(count(rig.daemon().err(), "unreadable message"), frames.size()) << rig.daemon().err();
  EXPECT_FALSE(rig.daemon().wait_exit(std::chrono::milliseconds(0)));

  // Nesting up to the limit is served, also where the daemon wraps the
  // request one level deeper on its way to the holder.
  Json id = Json::parse(nested(511, "7"));
  Json echoed = reply_to(rig, R"({"jsonrpc":"2.0","id":)" + nested(511, "7") + R"(,"method":"ping"})", id);
  EXPECT_EQ(echoed["result"], Json::object());
  Json listed = reply_to(rig, R"({"jsonrpc":"2.0","id":"list","method":"surfaces/list","params":{"x":)" +
                                  nested(510) + "}}",
                         "list");
  EXPECT_EQ(listed["result"], Json({{"surfaces", Json::array()}})) << listed;
  Json tool = reply_to(rig, R"({"jsonrpc":"2.0","id":"tool","method":"tools/call","params":{"name":"terminal_list","arguments":{"x":)" +
                                nested(509) + "}}}",
                       "tool");
  EXPECT_EQ(tool["result"]["isError"], false) << tool;
  // The holder is still there for the terminals.
  Json opened = rig.call("terminal_open");
  EXPECT_EQ(opened["isError"], false) << opened;
  EXPECT_EQ(rig.daemon().err().find("the holder went"), std::string::npos) << rig.daemon().err();
}

// A key given twice is still JSON: the request is read, lenient readers take
// the last value, and a record's reader refuses the repeated field as it
// words any other misfit.
TEST(Frames, ARepeatedKeyIsAnsweredByTheRecordReader) {
  LinkedDaemon rig;
  Json open = reply_to(
      rig, R"({"jsonrpc":"2.0","id":"dup","method":"surfaces/open","params":{"by":"person","rows":5,"rows":6}})",
      "dup");
  EXPECT_EQ(open, Json({{"jsonrpc", "2.0"},
                        {"id", "dup"},
                        {"error", {{"code", -32000}, {"message", "duplicate field `rows`"}}}}));

  const std::string unfit = "these arguments don't fit the tool: ";
  struct Case {
    std::string params;
    std::string text;
  };
  const std::vector<Case> tools = {
      {R"({"name":"bash","arguments":{"command":"echo a","command":"echo b"}})", unfit + "duplicate field `command`"},
      {R"({"name":"bash","arguments":{"command":"echo a","timeout":1,"timeout":2},"_meta":{"actor":"ada"}})",
       unfit + "duplicate field `timeout`"},
      {R"({"name":"write","arguments":{"file_path":"a.txt","file_path":"b.txt","content":"x"}})",
       unfit + "duplicate field `file_path`"},
      {R"({"name":"terminal_read","arguments":{"terminal":"t1","terminal":"t2"}})", unfit + "duplicate field `terminal`"},
  };
  int n = 0;
  for (const auto& c : tools) {
    SCOPED_TRACE(c.params);
    std::string id = "tool-" + std::to_string(++n);
    Json reply =
        reply_to(rig, R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":)" + c.params + "}", id);
    EXPECT_EQ(reply["result"]["isError"], true) << reply;
    EXPECT_EQ(reply["result"]["content"][0]["text"], c.text) << reply;
  }

  // Keys no record reads twice: the last one counts.
  Json pong = reply_to(rig, R"({"jsonrpc":"2.0","id":"first","id":"last","method":"ping","method":"ping"})", "last");
  EXPECT_EQ(pong["result"], Json::object()) << pong;
  Json list = reply_to(rig, R"({"jsonrpc":"2.0","id":"list","method":"surfaces/list","params":{"x":1,"x":2}})", "list");
  EXPECT_EQ(list["result"], Json({{"surfaces", Json::array()}})) << list;  // nothing was opened or written
  EXPECT_FALSE(std::filesystem::exists(rig.folder() / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(rig.folder() / "b.txt"));
  EXPECT_EQ(rig.daemon().err().find("unreadable"), std::string::npos) << rig.daemon().err();
}

}  // namespace
