// The helper's command line.
#include <gtest/gtest.h>

#include <vector>

#include "start/argument.hpp"

namespace helper {
namespace {

TEST(Argument, TakesTheWordAfterTheFirstOccurrence) {
  std::vector<std::string> words = {"/bin/OstrelComputer", "--port=80", "--port", "--parent", "--parent", "7"};
  EXPECT_EQ(argument(words, "--port"), "--parent");
  EXPECT_EQ(argument(words, "--parent"), "--parent");
  EXPECT_EQ(argument({"OstrelComputer", "--port"}, "--port"), std::nullopt);
  EXPECT_EQ(argument({"OstrelComputer"}, "--port"), std::nullopt);
  EXPECT_EQ(argument({"--port", "9"}, "--port"), "9") << "the program path is scanned too";
}

TEST(Argument, ReadsPortsAndProcessIds) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
    std::optional<int32_t> pid;
  };
  const std::vector<Case> cases = {
      {"8080", 8080, 8080},   {"+8080", 8080, 8080}, {"-0", 0, 0},         {"0", 0, 0},
      {"-5", std::nullopt, -5}, {"70000", std::nullopt, 70000}, {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt}, {"+", std::nullopt, std::nullopt}, {"12 ", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt}, {"65535", 65535, 65535}, {"2147483648", std::nullopt, std::nullopt},
      {"-2147483648", std::nullopt, INT32_MIN}, {"0x10", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_port(c.text), c.port) << c.text;
    EXPECT_EQ(read_pid(c.text), c.pid) << c.text;
  }
}

}  // namespace
}  // namespace helper
