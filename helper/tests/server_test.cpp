// The real OstrelComputer in server mode, over real sockets: its start, its
// end, and what a peer can and cannot make its HTTP server do.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "process.hpp"
#include "support/helper_process.hpp"

namespace helper::testing {
namespace {

const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

TEST(Start, NeedsATokenLine) {
  for (std::string input : {"", "\n", "\r\n"}) {
    HelperProcess::Options options;
    options.input = input;
    HelperProcess helper(options);
    EXPECT_TRUE(exited_with(helper.ended(), 2)) << "input " << input.size() << " bytes";
    EXPECT_EQ(helper.err(), "Ostrel Computer needs its token on standard input.\n");
  }
}

TEST(Start, TheTokenLineLosesItsLineEndOnly) {
  HelperProcess::Options options;
  options.input = " a b\r\nsecond line\n";
  HelperProcess helper(options);
  auto port = helper.ready();
  ASSERT_TRUE(port) << helper.line() << helper.err();
  EXPECT_EQ(helper.line(), "Ostrel Computer: MCP at http://127.0.0.1:" + std::to_string(*port) + "/mcp");
  EXPECT_EQ(status_of(exchange(*port, {http("POST", "/mcp", ping, " a b")})), 200);
  EXPECT_EQ(status_of(exchange(*port, {http("POST", "/mcp", ping, "a b")})), 401);
  EXPECT_EQ(status_of(exchange(*port, {http("POST", "/mcp", ping, "second line")})), 401);
}

TEST(Start, APortThatIsTakenEndsTheHelperSayingWhy) {
  HelperProcess first;
  auto port = first.ready();
  ASSERT_TRUE(port);
  HelperProcess::Options options;
  options.arguments = {"--port", std::to_string(*port)};
  HelperProcess second(options);
  EXPECT_TRUE(exited_with(second.ended(), 1));
  EXPECT_TRUE(second.err().starts_with("Ostrel Computer: ")) << second.err();
}

// The helper ends with the process named by --parent, whatever is in flight.
TEST(Start, EndsWithItsParent) {
  tillerd::process::Spawn launch;
  launch.argv = {"sleep", "60"};
  auto parent = tillerd::process::spawn(launch);
  ASSERT_TRUE(parent);
  HelperProcess::Options options;
  options.arguments = {"--parent", std::to_string(*parent), "--port", "0"};
  HelperProcess helper(options);
  auto port = helper.ready();
  ASSERT_TRUE(port) << helper.err();
  // A connection in the middle of its request when the parent goes.
  std::thread stalled([&] { (void)exchange(*port, {"POST /mcp HTTP/1.1\r\n"}, false, 0ms, 20s); });
  EXPECT_FALSE(helper.ended(200ms)) << "it serves while the parent runs";
  ::kill(*parent, SIGKILL);
  (void)tillerd::process::wait(*parent);
  EXPECT_TRUE(exited_with(helper.ended(), 0));
  stalled.join();
}

TEST(Start, AParentAlreadyGoneEndsItBeforeItListens) {
  tillerd::process::Spawn launch;
  launch.argv = {"true"};
  auto gone = tillerd::process::spawn(launch);
  ASSERT_TRUE(gone);
  (void)tillerd::process::wait(*gone);
  HelperProcess::Options options;
  options.arguments = {"--parent", std::to_string(*gone), "--port", "0"};
  HelperProcess helper(options);
  EXPECT_TRUE(exited_with(helper.ended(), 0));
  EXPECT_FALSE(helper.ready(1s)) << "no ready line";
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ready = helper_.ready();
    ASSERT_TRUE(ready) << helper_.line() << helper_.err();
    port_ = *ready;
  }
  HelperProcess helper_;
  uint16_t port_ = 0;
};

TEST_F(Server, AnswersAndClosesEveryConnection) {
  auto response = exchange(port_, {http("POST", "/mcp", ping)});
  ASSERT_TRUE(response) << "the helper closes after its response";
  EXPECT_EQ(*response, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(pong.size()) + "\r\nConnection: close\r\n\r\n" + pong);
  auto kept = exchange(port_, {"POST /mcp HTTP/1.1\r\nConnection: keep-alive\r\nAuthorization: Bearer t0ken\r\n"
                               "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping});
  EXPECT_EQ(body_of(kept), pong) << "closed even when asked to keep it";
}

// Every route and the MCP answers, through the real binary.
TEST_F(Server, RoutesAndMcpOverTheWire) {
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {http("GET", "/mcp", ""), 405, ""},
      {http("DELETE", "/mcp", ""), 200, ""},
      {http("GET", "/nowhere", ""), 404, ""},
      {http("POST", "/mcp?x=1", ping), 404, ""},
      {http("POST", "/mcp", ping, "wrong"), 401, ""},
      {http("POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 202, ""},
      {http("POST", "/mcp", "{nope"), 200,
       R"({"error":{"code":-32700,"message":"The body is not JSON."},"id":null,"jsonrpc":"2.0"})"},
      {http("POST", "/mcp", R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"), 200,
       R"({"error":{"code":-32601,"message":"There is no method 'resources/list'."},"id":3,"jsonrpc":"2.0"})"},
      {http("POST", "/mcp", R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"x"}})"), 200,
       ""},
  };
  for (const auto& c : cases) {
    auto response = exchange(port_, {c.request});
    EXPECT_EQ(status_of(response), c.status) << c.request;
    if (c.status != 200 || !c.body.empty()) {
      EXPECT_EQ(body_of(response), c.body) << c.request;
    }
  }
  auto status = exchange(port_, {http("GET", "/status", "")});
  EXPECT_EQ(status_of(status), 200);
  EXPECT_TRUE(body_of(status).starts_with(R"({"accessibility":)")) << body_of(status);

  std::ifstream in(std::string(HELPER_TESTS_DIR) + "/fixtures/tools.json");
  std::stringstream text;
  text << in.rdbuf();
  auto tools = tillerd::json::parse(text.str());
  ASSERT_TRUE(tools);
  EXPECT_EQ(body_of(exchange(port_, {http("POST", "/mcp", R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})")})),
            R"({"id":5,"jsonrpc":"2.0","result":{"tools":)" + tillerd::json::compact(*tools) + "}}");
}

TEST_F(Server, AHeadCutIntoPiecesIsReadWhole) {
  std::string request = http("POST", "/mcp", ping);
  size_t end = request.find("\r\n\r\n");
  std::vector<std::string> pieces;
  for (size_t at = 0; at < end + 2; at += 7) pieces.push_back(request.substr(at, std::min<size_t>(7, end + 2 - at)));
  pieces.push_back(request.substr(end + 2, 2));  // the "\r\n\r\n" split in two
  pieces.push_back(request.substr(end + 4));
  EXPECT_EQ(body_of(exchange(port_, pieces, false, 5ms)), pong);
}

TEST_F(Server, OnlyTheFirstRequestOfAConnectionIsAnswered) {
  auto response = exchange(port_, {http("POST", "/mcp", ping) + http("POST", "/mcp", ping)});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->find("HTTP/1.1", 1), std::string::npos) << *response;
  EXPECT_EQ(body_of(response), pong);
}

TEST_F(Server, WhatNeverBecomesARequestGetsNoResponse) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a body cut short", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer t0ken\r\nContent-Length: 100\r\n\r\n{}"},
      {"bare line feeds", "GET /status HTTP/1.1\nAuthorization: Bearer t0ken\n\n"},
      {"a head that is not UTF-8", "GET /st\xc3\x28tus HTTP/1.1\r\nAuthorization: Bearer t0ken\r\n\r\n"},
      {"one word", "GET\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto response = exchange(port_, {c.bytes}, true);
    ASSERT_TRUE(response) << c.what << ": the connection closes once the peer has finished";
    EXPECT_EQ(*response, "") << c.what;
  }
}

// A wrong token is answered as soon as the head is there, before any of
// the body it announces.
TEST_F(Server, AWrongTokenIsRefusedBeforeTheBody) {
  auto response = exchange(port_, {"POST /mcp HTTP/1.1\r\nAuthorization: Bearer nope\r\nContent-Length: 50000000\r\n\r\n"});
  EXPECT_EQ(status_of(response), 401);
  EXPECT_EQ(status_of(exchange(port_, {"GET /status HTTP/1.1\r\n\r\n"})), 401);
}

TEST_F(Server, MoreThanItTakesWithoutARequestClosesTheConnection) {
  // A head that never ends, past 64 MiB.
  std::string chunk(8 << 20, 'a');
  std::vector<std::string> pieces(9, chunk);
  auto response = exchange(port_, pieces, false, 0ms, 30s);
  ASSERT_TRUE(response) << "closed by the helper";
  EXPECT_EQ(*response, "");
}

TEST_F(Server, AStalledConnectionDoesNotHoldUpOthers) {
  std::vector<std::thread> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.emplace_back([&] { (void)exchange(port_, {"POST /mcp HTTP/1.1\r\nAuthorization: Bea"}, false, 0ms, 3s); });
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(body_of(exchange(port_, {http("POST", "/mcp", ping)}, false, 0ms, 2s)), pong);
  for (auto& t : stalled) t.join();
}

TEST(ServerTime, AConnectionWithoutARequestIsClosedInTime) {
  HelperProcess::Options options;
  options.env = {{"TILLERD_TEST_TIME_SCALE", "30"}};  // 30 s become 1 s
  HelperProcess helper(options);
  auto port = helper.ready();
  ASSERT_TRUE(port);
  auto response = exchange(*port, {"POST /mcp HTTP/1.1\r\n"}, false, 0ms, 10s);
  ASSERT_TRUE(response) << "the helper closed it";
  EXPECT_EQ(*response, "");
}

}  // namespace
}  // namespace helper::testing
