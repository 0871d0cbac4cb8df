// Status reports: switched by TILLERD_REPORT, one sorted compact line each.
#include <gtest/gtest.h>

#include <cstdlib>

#include "linked/report.hpp"

namespace tillerd::linked {
namespace {

std::string reported(const Json& value) {
  ::testing::internal::CaptureStdout();
  report(value);
  return ::testing::internal::GetCapturedStdout();
}

TEST(Report, WrittenOnlyWhileTheVariableIsSetEvenEmpty) {
  Config config{"https://s", "c-1", "secret", "Mac", std::nullopt};
  ::unsetenv("TILLERD_REPORT");
  EXPECT_EQ(reported(state_report(config, "online")), "");
  ::setenv("TILLERD_REPORT", "", 1);
  EXPECT_EQ(reported(state_report(config, "online")),
            "{\"computer\":\"c-1\",\"organization\":null,\"server\":\"https://s\",\"state\":\"online\"}\n");
  config.organization = "org";
  EXPECT_EQ(reported(state_report(config, "offline")),
            "{\"computer\":\"c-1\",\"organization\":\"org\",\"server\":\"https://s\",\"state\":\"offline\"}\n");
  EXPECT_EQ(reported(Json{{"surfaces", nullptr}}), "{\"surfaces\":null}\n");
}

}  // namespace
}  // namespace tillerd::linked
