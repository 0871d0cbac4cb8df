// The real OstrelComputer in server mode, over real sockets: its start, its
// end, and what a peer can and cannot make its HTTP server do.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "process.hpp"
#include "support/helper_process.hpp"
#include "support/peer.hpp"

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
  EXPECT_EQ(body_of(exchange(port_, {http("POST", "/mcp", ping)}, true)), pong)
      << "answered when the peer has shut its sending side";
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

// The head has a small limit of its own: past it the connection closes
// with no response, token or not, without waiting for the rest.
TEST_F(Server, AHeadHasALimitOfItsOwn) {
  const std::string start = "POST /mcp HTTP/1.1\r\nAuthorization: Bearer t0ken\r\nContent-Length: " +
                            std::to_string(ping.size()) + "\r\nX-Pad: ";
  auto padded = [&](size_t head) { return start + std::string(head - start.size() - 4, 'a') + "\r\n\r\n" + ping; };
  struct Case {
    const char* what;
    std::string bytes;
    std::string response;
  };
  const std::vector<Case> cases = {
      {"a head that never ends, past 64 KiB", start + std::string(70000, 'a'), ""},
      {"a whole head of 64 KiB and a byte", padded(65537), ""},
      {"a whole head of 64 KiB", padded(65536), pong},
  };
  for (const auto& c : cases) {
    // The peer keeps its side open: only the helper can close.
    auto response = exchange(port_, {c.bytes}, false, 0ms, 10s);
    ASSERT_TRUE(response) << c.what << ": the helper closes the connection";
    EXPECT_EQ(body_of(response), c.response) << c.what;
    if (c.response.empty()) {
      EXPECT_EQ(*response, "") << c.what;
    }
  }
}

// Bodies being read hold at most 128 MiB together: one that does not fit
// waits until another is done, and is answered then. The test holds the
// large requests open itself and sees what the helper has read of each, so
// the order of events is the helper's state, not a length of time.
TEST_F(Server, BodiesWaitForRoomTogether) {
  auto announcing = [](size_t whole) {
    std::string head = "POST /mcp HTTP/1.1\r\nAuthorization: Bearer t0ken\r\nContent-Length: 00000000\r\n\r\n";
    std::string length = std::to_string(whole - head.size());
    return head.replace(head.find("00000000"), 8, std::string(8 - length.size(), '0') + length);
  };
  std::string most = announcing(size_t{64} << 20);  // a request as large as may be, its body still to come
  std::vector<std::unique_ptr<Peer>> large;
  for (int i = 0; i < 2; ++i) {
    Peer& peer = *large.emplace_back(std::make_unique<Peer>(port_));
    ASSERT_TRUE(peer.send(most));
    ASSERT_TRUE(peer.read_by_helper()) << "the head is read";
    // A byte of the body, read only once the body has its room.
    ASSERT_TRUE(peer.send("{"));
    ASSERT_TRUE(peer.read_by_helper()) << "large request " << i + 1 << " holds its room";
  }
  // The small one's body comes after its head: what came with the head
  // would be the head's.
  std::string whole = http("POST", "/mcp", ping + std::string(4096, ' '));
  size_t body = whole.find("\r\n\r\n") + 4;
  Peer small(port_);
  ASSERT_TRUE(small.send(whole.substr(0, body)));
  ASSERT_TRUE(small.read_by_helper()) << "its head is read";
  ASSERT_TRUE(small.send(whole.substr(body)));
  EXPECT_FALSE(small.heard(500ms)) << "answered while the two large bodies held the room";
  EXPECT_EQ(small.unread(), whole.size() - body) << "its body waits, unread";
  large.front()->close();  // it gives up, and its room is free
  EXPECT_EQ(body_of(small.response(20s)), pong);
}

// Connections stalled in the middle of their heads, held open by the test
// until the end, leave room for others to be answered.
TEST_F(Server, AStalledConnectionDoesNotHoldUpOthers) {
  std::vector<std::unique_ptr<Peer>> stalled;
  for (int i = 0; i < 3; ++i) {
    Peer& peer = *stalled.emplace_back(std::make_unique<Peer>(port_));
    ASSERT_TRUE(peer.send("POST /mcp HTTP/1.1\r\nAuthorization: Bea"));
    ASSERT_TRUE(peer.read_by_helper()) << "the helper holds stalled connection " << i + 1;
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(body_of(exchange(port_, {http("POST", "/mcp", ping)})), pong);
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

// The head must come within seconds; the body may take the rest of the time
// a request has.
TEST(ServerTime, AHeadMustComeSoonerThanItsBody) {
  HelperProcess::Options options;
  options.env = {{"TILLERD_TEST_TIME_SCALE", "3"}};  // 5 s for a head become 1.7 s; 30 s for a request 10 s
  HelperProcess helper(options);
  auto port = helper.ready();
  ASSERT_TRUE(port);
  auto start = std::chrono::steady_clock::now();
  auto response = exchange(*port, {"POST /mcp HTTP/1.1\r\nAuthorization: Bearer t0ken\r\n"}, false, 0ms, 8s);
  ASSERT_TRUE(response) << "the helper closed it";
  EXPECT_EQ(*response, "");
  std::printf("a head cut short was closed after %lld ms\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count());
  std::string whole = http("POST", "/mcp", ping);
  size_t body = whole.find("\r\n\r\n") + 4;
  EXPECT_EQ(body_of(exchange(*port, {whole.substr(0, body), whole.substr(body)}, false, 3s, 20s)), pong)
      << "a body that comes after the head's time, within the request's";
}

// Connections that send nothing cannot keep out one that shows the token:
// when as many are open as the helper serves at once, a new one closes the
// oldest whose head has not come.
TEST(ServerCrowd, AnswersWhileThousandsOfIdleConnectionsAreOpen) {
  constexpr size_t idle_count = 1500;  // more than the helper serves at once
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < idle_count + 200) GTEST_SKIP() << "too few descriptors";
  rlimit raised = limit;
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, idle_count + 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  HelperProcess::Options options;
  // The deadlines for a head and a request, 25 s and 150 s: no idle
  // connection is closed for its time while the test runs.
  options.env = {{"TILLERD_TEST_TIME_SCALE", "0.2"}};
  HelperProcess helper(options);
  auto port = helper.ready();
  ASSERT_TRUE(port) << helper.err();

  std::vector<int> idle;
  for (size_t i = 0; i < idle_count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    idle.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  auto answered = exchange(*port, {http("POST", "/mcp", ping)}, false, 0ms, 10s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(body_of(answered), pong);
  std::printf("with %zu idle connections open, a ping: %s after %lld ms\n", idle_count,
              answered ? "answered" : "no answer", (long long)took.count());

  pollfd oldest{idle.front(), POLLIN, 0}, newest{idle.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&oldest, 1, 10000), 1) << "the oldest was closed to make room";
  EXPECT_EQ(::poll(&newest, 1, 0), 0) << "the newest is still open";
  for (int fd : idle) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace helper::testing
