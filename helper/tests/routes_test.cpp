// Every request through Routes.handle, as the HTTP server hands it over.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "json.hpp"
#include "routes/routes.hpp"
#include "support/fake_platform.hpp"

namespace helper {
namespace {

using tillerd::Json;

// The blanks show that the header is compared whole, not split at spaces.
const std::string token = "t0ken with blanks";

// The correct bearer header is the default. An explicit map, even an empty one, replaces it.
HTTPRequest request(std::string method, std::string path, std::string body = "",
                    std::map<std::string, std::string> headers = {{"authorization", "Bearer " + token}}) {
  return HTTPRequest{std::move(method), std::move(path), std::move(headers), std::move(body)};
}

class RoutesTest : public ::testing::Test {
 protected:
  // Runs one Routes::handle coroutine on a fresh io_context. io.run returns when it finishes, and
  // get then yields its response or rethrows what it threw.
  HTTPResponse handle(HTTPRequest request) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, Routes::handle(platform, std::move(request), token), boost::asio::use_future);
    io.run();
    return done.get();
  }
  // Posts a JSON-RPC body to /mcp and expects 200 and parseable JSON. If parsing fails it returns
  // a default Json, so the test goes on to its own checks.
  Json mcp(const std::string& body) {
    auto response = handle(request("POST", "/mcp", body));
    EXPECT_EQ(response.status, 200) << body;
    auto value = tillerd::json::parse(response.body);
    EXPECT_TRUE(value) << response.body;
    return value ? *value : Json();
  }
  // Shared by every handle call in one test, so flags set on it before a call decide what /status
  // reports.
  testing::FakePlatform platform;
};

TEST_F(RoutesTest, TheBearerTokenComesFirstAndExactly) {
  // Only the scheme "Bearer" in that case, one space and the whole token pass. A lower-case
  // scheme, a doubled space, an added or missing character, or no scheme each give 401.
  const std::vector<std::pair<std::map<std::string, std::string>, int>> cases = {
      {{}, 401},
      {{{"authorization", "Bearer " + token}}, 200},
      {{{"authorization", "bearer " + token}}, 401},
      {{{"authorization", "Bearer  " + token}}, 401},
      {{{"authorization", "Bearer " + token + "x"}}, 401},
      {{{"authorization", "Bearer " + token.substr(1)}}, 401},
      {{{"authorization", token}}, 401},
  };
  for (const auto& [headers, status] : cases) {
    EXPECT_EQ(handle(request("GET", "/status", "", headers)).status, status)
        << (headers.empty() ? "(none)" : headers.begin()->second);
  }
  // No header and no matching route still gives 401, so the token is checked before the route is
  // looked up.
  EXPECT_EQ(handle(request("GET", "/nowhere", "", {})).status, 401) << "even where no route is";
}

TEST_F(RoutesTest, TheRouteTable) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  // Method and path are matched exactly and case-sensitively, and a query string makes the path
  // unknown. GET on /mcp is 405, but other unknown methods are 404.
  const std::vector<Case> cases = {
      {"GET", "/mcp", 405, ""},
      {"DELETE", "/mcp", 200, ""},
      {"GET", "/status", 200, R"({"accessibility":true,"screenRecording":false})"},
      {"POST", "/status", 404, ""},
      {"POST", "/mcp?x=1", 404, ""},
      {"post", "/mcp", 404, ""},
      {"GET", "/MCP", 404, ""},
      {"PUT", "/mcp", 404, ""},
  };
  // The status body below reports screenRecording false because of this flag.
  platform.readable = false;
  for (const auto& c : cases) {
    auto response = handle(request(c.method, c.path));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
}

// The body is never read: JSON or not, any kind, the answer is the fake's default status.
TEST_F(RoutesTest, PermissionsAnswerTheStatusWhateverTheBody) {
  for (const char* body : {R"({"kind":"accessibility"})", R"({"kind":"screenRecording"})", "not json", "[1]", "{}",
                           R"({"kind":3})"}) {
    auto response = handle(request("POST", "/permissions", body));
    EXPECT_EQ(response.status, 200) << body;
    EXPECT_EQ(response.body, R"({"accessibility":true,"screenRecording":true})") << body;
  }
}

TEST_F(RoutesTest, JsonRpcEnvelopesAndErrors) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // A body that is not a JSON object, such as a batch array or a string, is a parse error with a
  // null id. A missing jsonrpc and array params are accepted. A non-string method reads as an
  // empty name. The id is echoed as sent, even an object. Keys come out in sorted order.
  const std::vector<Case> cases = {
      {"not json", R"({"error":{"code":-32700,"message":"The body is not JSON."},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32700,"message":"The body is not JSON."},"id":null,"jsonrpc":"2.0"})"},
      {R"("text")", R"({"error":{"code":-32700,"message":"The body is not JSON."},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":"ping","params":[1]})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"There is no method 'nope'."},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{"x":[1]},"method":5})",
       R"({"error":{"code":-32601,"message":"There is no method ''."},"id":{"x":[1]},"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto response = handle(request("POST", "/mcp", c.body));
    EXPECT_EQ(response.status, 200) << c.body;
    EXPECT_EQ(response.body, c.reply) << c.body;
  }
}

TEST_F(RoutesTest, NotificationsAreAcceptedAndNothingElse) {
  // A body without an id is a notification, answered 202 with no body, whatever its method or
  // none.
  for (const char* body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"method":"nope"})", "{}"}) {
    auto response = handle(request("POST", "/mcp", body));
    EXPECT_EQ(response.status, 202) << body;
    EXPECT_EQ(response.body, "") << body;
  }
}

TEST_F(RoutesTest, InitializeEchoesAnyTextVersion) {
  // A missing protocolVersion, or one that is not a string, gives the default. Any string, even an
  // empty one, is echoed.
  EXPECT_EQ(mcp(R"({"id":1,"method":"initialize"})")["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(mcp(R"({"id":1,"method":"initialize","params":{"protocolVersion":""}})")["result"]["protocolVersion"], "");
  EXPECT_EQ(mcp(R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})")["result"]["protocolVersion"],
            "1999-01-01");
  EXPECT_EQ(mcp(R"({"id":1,"method":"initialize","params":{"protocolVersion":3}})")["result"]["protocolVersion"],
            "2025-06-18");
  Json result = mcp(R"({"id":1,"method":"initialize"})")["result"];
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "ostrel-computer"}, {"version", "0.0.0"}}));
  EXPECT_EQ(result["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
  EXPECT_TRUE(result["instructions"].get<std::string>().starts_with("The person's own Mac"));
}

TEST_F(RoutesTest, ToolsAreListedAsDefined) {
  // Serialised compactly, the fixture must equal the tools list byte for byte.
  std::ifstream in(std::string(HELPER_TESTS_DIR) + "/fixtures/tools.json");
  std::stringstream text;
  text << in.rdbuf();
  auto expected = tillerd::json::parse(text.str());
  ASSERT_TRUE(expected);
  auto response = handle(request("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(response.body, R"({"id":1,"jsonrpc":"2.0","result":{"tools":)" + tillerd::json::compact(*expected) + "}}");
}

TEST_F(RoutesTest, ToolCallsAnswerAsResults) {
  // An unknown tool is a JSON-RPC result marked isError, not a protocol error. Array arguments are
  // not rejected before the name is looked up.
  Json unknown = mcp(R"({"id":1,"method":"tools/call","params":{"name":"paint","arguments":[1,2]}})");
  EXPECT_EQ(unknown["result"], (Json{{"content", {{{"type", "text"}, {"text", "There is no tool 'paint'."}}}},
                                     {"isError", true}}));
  // With no params the name reads as empty. The result then has exactly one content item and no
  // structuredContent.
  Json nameless = mcp(R"({"id":2,"method":"tools/call"})");
  EXPECT_EQ(nameless["result"]["content"][0]["text"], "There is no tool ''.");
  EXPECT_FALSE(nameless["result"].contains("structuredContent"));
  EXPECT_EQ(nameless["result"]["content"].size(), 1u);
}

}  // namespace
}  // namespace helper
