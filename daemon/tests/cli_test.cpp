// The command line through the real binary: what goes to which stream, and the exit status.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "binary.hpp"
#include "temp_folder.hpp"
#include "main/run.hpp"

namespace tillerd {
namespace {

using testing::tillerd;

// The usage text as a std::string, so the expected outputs can be built with +.
const std::string usage(main::usage);

// One invocation: its arguments, the exact stdout and stderr expected, and the exit status.
struct Case {
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
  int status;
};

// Help requests go to stdout with status 0. Every error goes to stderr as "Error: …" with status
// 1, followed by the usage text. Commands match case-sensitively, so "CONNECT" is refused, and
// "--version" is not a recognised form.
TEST(CommandLine, AnswersEachFormOfArguments) {
  const std::vector<Case> cases = {
      {{}, "", "Error: " + usage + "\n", 1},
      {{"help", "more", "args"}, usage + "\n", "", 0},
      {{"-h"}, usage + "\n", "", 0},
      {{"--help"}, usage + "\n", "", 0},
      {{"CONNECT"}, "", "Error: " + usage + "\n", 1},
      {{"--version"}, "", "Error: " + usage + "\n", 1},
      {{"link", "--server", "--code", "x"}, "", "Error: unknown option x\n\n" + usage + "\n", 1},
      {{"link", "--server=https://a"}, "", "Error: unknown option --server=https://a\n\n" + usage + "\n", 1},
      {{"link", "--code", "a"}, "", "Error: link needs --server and --code\n\n" + usage + "\n", 1},
      {{"link", "--server", "s", "--code"}, "", "Error: --code needs a value\n\n" + usage + "\n", 1},
      {{"link", "--name"}, "", "Error: --name needs a value\n\n" + usage + "\n", 1},
      // The first bad argument decides, before the missing-option check.
      {{"link", "--bogus", "--server"}, "", "Error: unknown option --bogus\n\n" + usage + "\n", 1},
  };
  for (const auto& c : cases) {
    // Names the failing case's arguments in any failure message.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
    auto ran = tillerd(c.arguments);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.status, c.status);
  }
}

TEST(CommandLine, RefusesArgumentsThatAreNotUtf8) {
  // The bytes 0xff 0xfe are not valid UTF-8. Only the "Error: " prefix is checked, not the
  // message.
  auto ran = tillerd({"link", "--server", "\xff\xfe"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("Error: ")) << ran.err;
}

TEST(CommandLine, ConnectWithoutConfigurationNamesTheFileAndTheCause) {
  support::TempFolder home;
  // Its own temporary folder too, for the lock that connect takes first.
  auto ran = tillerd({"connect"}, {"HOME=" + home.path(), "TMPDIR=" + home.path(), "TILLERD_CONFIG"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  // The cause comes from the operating system's missing-file error, under a "Caused by:" heading.
  EXPECT_EQ(ran.err, fmt::format("Error: this computer isn't linked: there is no {}/Library/Application "
                                 "Support/Ostrel/computer.json. Link it with tillerd link\n\n"
                                 "Caused by:\n    No such file or directory\n",
                                 home.path()));
}

TEST(CommandLine, ConnectWithAnUnreadableConfigurationShowsTheReaderError) {
  support::TempFolder folder;
  auto file = folder / "computer.json";
  testing::write_file(file, "{\"server\": \"https://s\", \"computer\": \"c\", \"token\": 5}");
  auto ran = tillerd({"connect"}, {"TILLERD_CONFIG=" + file, "TMPDIR=" + folder.path()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, fmt::format("Error: couldn't read {}\n\nCaused by:\n    invalid type: integer `5`, "
                                 "expected a string at line 1 column 52\n",
                                 file));
}

}  // namespace
}  // namespace tillerd
