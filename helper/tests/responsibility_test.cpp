// The helper's copy of itself, on a system that lets it disclaim
// responsibility (a test build provides the function it looks for).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/helper_process.hpp"

namespace helper::testing {
namespace {

// Lists a process's direct children from the kernel's children file for its main thread. Reading
// stops at the end or at the first non-number, so a file that cannot be opened gives an empty
// list.
std::vector<pid_t> children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t child;
  while (in >> child) out.push_back(child);
  return out;
}

// Reads the whole environment block as raw bytes. Entries stay separated by NUL characters, and
// nothing is split or decoded.
std::string environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the build that provides the disclaiming function, with the marker removed from the
// environment so that the first process has to make its copy.
HelperProcess::Options disclaiming() {
  HelperProcess::Options options;
  options.program = OSTREL_COMPUTER_DISCLAIMING_BINARY;
  options.unset = {"VANTRY_COMPUTER_DISCLAIMED"};
  return options;
}

// The copy serves, marked; each relayed signal reaches it, and the first
// process ends as the copy did.
TEST(Responsibility, TheCopyServesAndGetsTheSignals) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    HelperProcess helper(disclaiming());
    auto port = helper.ready();
    ASSERT_TRUE(port) << helper.err();
    auto copies = children(helper.pid());
    ASSERT_EQ(copies.size(), 1u) << "one copy";
    // The trailing NUL ends the entry, so only the exact value 1 matches, and a value such as 10
    // would not.
    EXPECT_NE(environment_of(copies[0]).find(std::string("VANTRY_COMPUTER_DISCLAIMED=1") + '\0'), std::string::npos);
    EXPECT_EQ(status_of(exchange(*port, {http("GET", "/status", "")})), 200);

    ::kill(helper.pid(), signal);
    auto status = helper.ended();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "the first process outlives the signal";
    // The first process exits normally with 128 plus the signal's number: for SIGTERM, 15, that is
    // 143.
    EXPECT_EQ(WEXITSTATUS(*status), 128 + signal);
  }
}

TEST(Responsibility, TheCopysExitStatusIsTheFirstProcesss) {
  auto options = disclaiming();
  // Empty input gives no token line, so the copy exits with 2. The err check shows that the
  // message is written once.
  options.input = "";
  HelperProcess helper(options);
  auto status = helper.ended();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
  EXPECT_EQ(helper.err(), "Ostrel Computer needs its token on standard input.\n") << "said once, by the copy";
}

TEST(Responsibility, WithTheMarkerThereIsNoCopy) {
  // Any value, even an empty one, counts as the marker: only its absence makes a copy.
  for (const char* value : {"", "0", "1"}) {
    auto options = disclaiming();
    options.unset.clear();
    options.env = {{"VANTRY_COMPUTER_DISCLAIMED", value}};
    HelperProcess helper(options);
    ASSERT_TRUE(helper.ready()) << helper.err();
    EXPECT_TRUE(children(helper.pid()).empty()) << "marker '" << value << "'";
  }
}

TEST(Responsibility, WithoutTheFunctionTheFirstProcessServes) {
  HelperProcess::Options options;
  options.unset = {"VANTRY_COMPUTER_DISCLAIMED"};
  HelperProcess helper(options);
  ASSERT_TRUE(helper.ready()) << helper.err();
  EXPECT_TRUE(children(helper.pid()).empty());
}

}  // namespace
}  // namespace helper::testing
