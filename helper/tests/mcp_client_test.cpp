// The official MCP TypeScript SDK as the client: it connects to the real
// helper with its token, initializes, lists the tools and calls one.
#include <gtest/gtest.h>

#include "json.hpp"
#include "process.hpp"
#include "support/helper_process.hpp"

namespace helper::testing {
namespace {

// The SDK's session against a fresh helper, with `token`.
tillerd::Result<tillerd::process::Output> session(const std::string& token) {
  HelperProcess helper;
  auto port = helper.ready();
  if (!port) return tillerd::Error("the helper did not start: " + helper.err());
  tillerd::process::Spawn launch;
  launch.argv = {"node", std::string(HELPER_TESTS_DIR) + "/mcp_client/client.mjs",
                 "http://127.0.0.1:" + std::to_string(*port) + "/mcp", token, "context"};
  return tillerd::process::run(launch, std::chrono::seconds(60));
}

TEST(McpClient, TheSdkInitializesListsAndCalls) {
  auto ran = session("t0ken");
  ASSERT_TRUE(ran) << ran.error().short_form();
  ASSERT_TRUE(tillerd::process::exited(ran->status, 0)) << ran->out << ran->err;
  auto seen = tillerd::json::parse(ran->out);
  ASSERT_TRUE(seen) << ran->out;
  EXPECT_EQ((*seen)["server"], (tillerd::Json{{"name", "ostrel-computer"}, {"version", "0.0.0"}}));
  EXPECT_EQ((*seen)["tools"], (tillerd::Json{"screenshot", "actions", "windows", "window", "open", "context"}));
  EXPECT_TRUE((*seen)["instructions"].get<std::string>().starts_with("The person's own Mac"));
  // context never fails, whatever the display: its facts come as structured content.
  EXPECT_EQ((*seen)["called"]["isError"], false) << ran->out;
  EXPECT_TRUE((*seen)["called"]["structuredContent"].is_object()) << ran->out;
}

TEST(McpClient, AWrongTokenStopsTheSdkAtOnce) {
  auto ran = session("wrong");
  ASSERT_TRUE(ran) << ran.error().short_form();
  EXPECT_FALSE(tillerd::process::exited(ran->status, 0));
  EXPECT_NE(ran->err.find("401"), std::string::npos) << ran->err;
}

}  // namespace
}  // namespace helper::testing
