// MCP request handling against a fake server, and the tool host's own
// operations: instructions, tool list, and a call on the blocking pool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "surfaces/surfaces.hpp"
#include "work/machine.hpp"
#include "linked/runtime.hpp"
#include "mcp/mcp.hpp"

namespace {

using namespace tillerd;

// Records each call and answers with a fixed answer.
class FakeServer : public mcp::Server {
 public:
  // This text comes back as "instructions" in every initialize reply in the Respond cases.
  std::string instructions() const override { return "Be careful."; }
  // The tools/list case expects this array unchanged under result.tools.
  Json tools() const override { return Json::array({Json{{"name", "t"}}}); }
  // Records exactly what respond passed on, then returns the preset `answer`. This lets a test
  // check how the name, arguments and actor were pulled from the request.
  boost::asio::awaitable<mcp::Answer> call(std::string name, Json arguments,
                                            std::optional<std::string> actor) override {
    calls.push_back({name, arguments, actor});
    co_return answer;
  }
  struct Call {
    std::string name;
    Json arguments;
    std::optional<std::string> actor;
  };
  std::vector<Call> calls;
  // Text-only answer; its wrapped form is the reply checked in ToolCallsTakeNameArgumentsAndActor.
  mcp::Answer answer = mcp::Answer::of_text("done");
};

// Runs respond for one parsed message on a fresh io_context until it finishes. An empty optional
// means respond chose to send no reply, as for a notification. Only `server` is shared between
// calls, so its recorded calls add up across a test.
std::optional<Json> reply_to(const std::shared_ptr<mcp::Server>& server, const std::string& message) {
  boost::asio::io_context io;
  auto parsed = json::parse(message);
  EXPECT_TRUE(parsed) << message;
  auto done = boost::asio::co_spawn(io, mcp::respond(server, *parsed), boost::asio::use_future);
  io.run();
  return done.get();
}

// The cases show the rules. Without an id (a notification), even for an unknown method, and for a
// batch array, nothing is sent back. Any id, null or an object, is copied verbatim. Method names
// are case-sensitive and answered with -32601. A message with no method is reported as method ''.
// initialize echoes a string protocolVersion, even an empty one, and otherwise answers 2025-06-18.
TEST(Respond, RepliesByMethodAndCopiesTheId) {
  auto server = std::make_shared<FakeServer>();
  struct Case {
    std::string message;
    // The expected text is json::compact output, whose object keys come out in sorted order.
    std::optional<std::string> reply;  // compact; nothing: no reply
  };
  std::vector<Case> cases{
      {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"nope"})", std::nullopt},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"a":[1]},"method":"ping"})", R"({"id":{"a":[1]},"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"name":"t"}]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Tools/list"})",
       R"({"error":{"code":-32601,"message":"There is no method 'Tools/list'."},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"result":{}})",
       R"({"error":{"code":-32601,"message":"There is no method ''."},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":""}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"Be careful.",)"
       R"("protocolVersion":"","serverInfo":{"name":"tillerd","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":5}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"Be careful.",)"
       R"("protocolVersion":"2025-06-18","serverInfo":{"name":"tillerd","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize"})",
       R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"Be careful.",)"
       R"("protocolVersion":"2025-06-18","serverInfo":{"name":"tillerd","version":"0.1.0"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto reply = reply_to(server, c.message);
    if (!c.reply) {
      EXPECT_FALSE(reply);
    } else {
      ASSERT_TRUE(reply);
      EXPECT_EQ(json::compact(*reply), *c.reply);
    }
  }
  // No case here is tools/call, so the fake's call must never have run.
  EXPECT_TRUE(server->calls.empty());
}

// From the recorded calls: a missing name becomes "". Missing arguments become an empty object,
// but an explicit null is passed on as null. The actor comes from params._meta.actor only when it
// is a string, so the number 7 gives no actor.
TEST(Respond, ToolCallsTakeNameArgumentsAndActor) {
  auto server = std::make_shared<FakeServer>();
  auto reply = reply_to(server, R"({"id":1,"method":"tools/call","params":{"name":"bash"}})");
  reply_to(server, R"({"id":2,"method":"tools/call","params":{"name":"read","arguments":null,"_meta":{"actor":7}}})");
  reply_to(server, R"({"id":3,"method":"tools/call","params":{"arguments":{"a":1},"_meta":{"actor":"ann"}}})");
  // Even with no params at all, the tool is still called, with an empty name.
  reply_to(server, R"({"id":4,"method":"tools/call"})");
  ASSERT_EQ(server->calls.size(), 4u);
  EXPECT_EQ(server->calls[0].name, "bash");
  EXPECT_EQ(server->calls[0].arguments, Json::object());
  EXPECT_EQ(server->calls[0].actor, std::nullopt);
  EXPECT_EQ(server->calls[1].arguments, nullptr);
  EXPECT_EQ(server->calls[1].actor, std::nullopt);
  EXPECT_EQ(server->calls[2].name, "");
  EXPECT_EQ(server->calls[2].arguments, (Json{{"a", 1}}));
  EXPECT_EQ(server->calls[2].actor, "ann");
  EXPECT_EQ(server->calls[3].name, "");
  // The answer is wrapped as one text content item, with isError false.
  EXPECT_EQ(json::compact(*reply),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"done","type":"text"}],"isError":false}})");
}

// Text comes first in content, then the image with its data and mimeType. structuredContent
// appears only when the answer has it, and isError is taken from the answer.
TEST(Respond, ResultCarriesPictureAndStructuredContent) {
  mcp::Answer answer{"look", mcp::Image{"aGk=", "image/png"}, Json{{"k", 1}}, true};
  EXPECT_EQ(json::compact(mcp::call_result(answer)),
            R"({"content":[{"text":"look","type":"text"},{"data":"aGk=","mimeType":"image/png","type":"image"}],)"
            R"("isError":true,"structuredContent":{"k":1}})");
  // Empty text still yields one text item, and no structuredContent key is written.
  EXPECT_EQ(json::compact(mcp::call_result(mcp::Answer::of_text(""))),
            R"({"content":[{"text":"","type":"text"}],"isError":false})");
}

// The sentence is built from the About fields (name, os, arch, offers) and the home folder. The os
// value is written with its usual capitals: macos becomes macOS, linux Linux, windows Windows.
TEST(Machine, InstructionsNameTheComputerAndItsOffers) {
  work::About about{"box", "macos", "arm64", {"Xcode", "git"}, std::nullopt};
  EXPECT_EQ(work::instructions(about, "/Users/ann"),
            "box, a macOS computer (arm64) that its owner linked to Ostrel. It is a person's own machine, not a "
            "sandbox: change and delete only what the task needs, and ask before anything hard to undo. It has "
            "Xcode, git. Its tools are bash, the file tools, and terminals; the working folder starts at the home "
            "folder, /Users/ann. A terminal keeps running between calls and its owner can watch it and take over, "
            "so use one for interactive programs, servers, and other agents. It has no screen, input, or browser "
            "tools yet.");
  about.offers.clear();
  about.os = "linux";
  std::string text = work::instructions(about, "/home/ann");
  EXPECT_NE(text.find("a Linux computer (arm64)"), std::string::npos);
  EXPECT_NE(text.find("hard to undo. Its tools are"), std::string::npos);
  about.os = "windows";
  EXPECT_NE(work::instructions(about, "C:").find("a Windows computer"), std::string::npos);
}

// Nothing in this test runs runtime->io(), so done.get() can only finish because the runtime's own
// threads run that context. An unknown tool name gives an error answer rather than an exception.
TEST(Machine, CallRunsOnTheBlockingPool) {
  auto runtime = std::move(Runtime::build(2).value());
  auto machine = std::make_shared<work::Machine>(work::Terminals(surfaces::Surfaces::make()), work::About{"box", "linux", "x86_64", {}, {}},
                                                   shell::Shell::make(), runtime->blocking());
  auto done = boost::asio::co_spawn(
      runtime->io(), machine->call("nothing_like_it", Json::object(), std::nullopt), boost::asio::use_future);
  auto answer = done.get();
  EXPECT_TRUE(answer.is_error);
  EXPECT_EQ(answer.text, "there is no tool 'nothing_like_it'");
  // Shut down before the runtime goes out of scope.
  runtime->shutdown();
}

// stopped turns an exception_ptr into an error answer. A runtime_error's message follows "it
// failed unexpectedly: ". An empty message or a non-standard exception such as an int gives just
// that prefix. An operation_aborted system_error reads as cancelled.
TEST(Machine, AFailedJobBecomesAnErrorAnswer) {
  // Throws the value and calls stopped inside the catch, so current_exception holds it just as in
  // a real failed job.
  auto failed = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return work::stopped(std::current_exception());
    }
  };
  auto a = failed(std::runtime_error("no room left"));
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.text, "the tool stopped: it failed unexpectedly: no room left");
  EXPECT_EQ(failed(std::runtime_error("")).text, "the tool stopped: it failed unexpectedly");
  EXPECT_EQ(failed(42).text, "the tool stopped: it failed unexpectedly");
  EXPECT_EQ(failed(boost::system::system_error(boost::asio::error::operation_aborted)).text,
            "the tool stopped: it was cancelled");
}

}  // namespace
