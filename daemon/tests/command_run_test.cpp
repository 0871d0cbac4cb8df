// The pieces of a command run in a terminal that stand without one: its
// JSON form and reader, the line typed for it (decoded by real bash and
// zsh), and the rendering of its captured output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "surfaces/command_run.hpp"
#include "surfaces/scratch.hpp"
#include "surfaces/typed.hpp"

namespace tillerd::surfaces {
namespace {

// Each CommandRun variant must write compact JSON with its keys sorted and read back equal. For
// example, an unknown pwd is written as "pwd":null.
TEST(CommandRunJson, FormsAndTheirReading) {
  struct Case {
    CommandRun run;
    std::string json;
  };
  std::vector<Case> cases{
      {CommandEnded{"t1", -130, "out", "/tmp/a b"},
       R"({"exit_code":-130,"kind":"ended","output":"out","pwd":"/tmp/a b","terminal":"t1"})"},
      {CommandEnded{"t2", 0, "", std::nullopt}, R"({"exit_code":0,"kind":"ended","output":"","pwd":null,"terminal":"t2"})"},
      {CommandRunning{"t3"}, R"({"kind":"running","terminal":"t3"})"},
      {CommandUnmarked{}, R"({"kind":"unmarked"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::compact(command_run_json(c.run)), c.json);
    auto back = command_run_from(command_run_json(c.run));
    ASSERT_TRUE(back.ok()) << back.error().short_form();
    EXPECT_EQ(*back, c.run) << c.json;
  }
  // A missing "pwd" reads as unknown; other keys are ignored.
  auto lenient = command_run_from(
      Json::parse(R"({"kind":"ended","terminal":"t","exit_code":2147483647,"output":"o","extra":[1]})"));
  ASSERT_TRUE(lenient.ok()) << lenient.error().short_form();
  EXPECT_EQ(*lenient, CommandRun(CommandEnded{"t", 2147483647, "o", std::nullopt}));
}

TEST(CommandRunJson, ReaderMessages) {
  // exit_code must fit an i32: 2147483648 and -2147483649 are one past each end. Strings and
  // fractions are refused by type, not by value.
  std::vector<std::pair<std::string, std::string>> cases{
      {R"("ended")", R"(invalid type: string "ended", expected internally tagged enum CommandRun)"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum CommandRun"},
      {R"({"terminal":"t"})", "missing field `kind`"},
      {R"({"kind":3,"terminal":"t"})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"done","terminal":"t"})", "unknown variant `done`, expected one of `ended`, `running`, `unmarked`"},
      {R"({"kind":"running"})", "missing field `terminal`"},
      {R"({"kind":"running","terminal":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"ended","terminal":"t","output":""})", "missing field `exit_code`"},
      {R"({"kind":"ended","terminal":"t","exit_code":0})", "missing field `output`"},
      {R"({"kind":"ended","terminal":"t","exit_code":"0","output":""})",
       R"(invalid type: string "0", expected i32)"},
      {R"({"kind":"ended","terminal":"t","exit_code":2147483648,"output":""})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"ended","terminal":"t","exit_code":-2147483649,"output":""})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"kind":"ended","terminal":"t","exit_code":1.5,"output":""})",
       "invalid type: floating point `1.5`, expected i32"},
      {R"({"kind":"ended","terminal":"t","exit_code":0,"output":"","pwd":7})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& [text, message] : cases) {
    auto read = command_run_from(Json::parse(text));
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().short_form(), message) << text;
  }
}

TEST(TypedCommand, OneLineCommandsAreTypedAsTheyAre) {
  // Single-line commands pass unchanged, even with quotes, escapes, non-ASCII text or a trailing
  // comment.
  for (std::string command : {"ls -la", "echo 'it''s' \"$HOME\" \\n", "  printf %s é", "a # comment after"}) {
    EXPECT_EQ(typed(command), command);
  }
}

TEST(TypedCommand, OtherCommandsRunAsOneEval) {
  // Anything with a newline, a control byte, or no command at all (empty, blank, or only a
  // comment) becomes one eval of an ANSI-C quoted string. '!' is written as \x21, and single
  // quotes inside as \'.
  std::vector<std::pair<std::string, std::string>> cases{
      {"echo a\necho b", R"(eval $'echo a\necho b')"},
      {"printf 'x\ty'", R"(eval $'printf \'x\ty\'')"},
      {"a\r\n", R"(eval $'a\r\n')"},
      {"", "eval $''"},
      {"   ", "eval $'   '"},
      {"  # only a comment", "eval $'  # only a comment'"},
      {"x\x1b[A\x7f\x01" "1", R"(eval $'x\x1b[A\x7f\x011')"},
      {"echo hi!\n", R"(eval $'echo hi\x21\n')"},
      {"echo \\\\ \n", R"(eval $'echo \\\\ \n')"},
  };
  for (const auto& [command, line] : cases) EXPECT_EQ(typed(command), line) << command;
}

// bash and zsh read the quoted form back byte for byte.
TEST(TypedCommand, BashAndZshDecodeTheQuotedText) {
  // The text mixes quotes, backslashes, newline, CR, tab, '!', '$', backticks, command
  // substitution, escape sequences, a literal \x41 and %s, non-ASCII text and ${l}. printf %s
  // prints it back byte for byte only if none of these is expanded.
  std::string tricky = "a'b\"c\\d\\\\e\nf\r\tg!h$i`j`$(k)\x1b[0m\x01\x7f \\x41 %s é ${l}";
  for (std::string shell : {"bash", "zsh"}) {
    if (!process::find(shell, getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")) {
      // A shell that isn't installed counts as a failure, not a skip, and the loop goes on to the
      // other shell.
      ADD_FAILURE() << shell << " is not installed";
      continue;
    }
    process::Spawn launch;
    launch.argv = {shell, "-c", "printf %s " + ansi_c_quoted(tricky)};
    auto ran = process::run(launch, std::chrono::seconds(60));
    ASSERT_TRUE(ran.ok()) << ran.error().short_form();
    EXPECT_EQ(ran->out, tricky) << shell << ": " << ran->err;
  }
}

TEST(ScratchRender, ShowsWhatAPersonSaw) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // 450 columns, wider than the screen, must come back as one unbroken line.
  std::string wide(450, 'w');
  // Carriage returns overwrite the line, so only "[####] 100%" remains. \x1b[2D moves back two
  // columns, so x overwrites b and "abc" becomes "axc". Colours and trailing blanks are dropped.
  std::vector<Case> cases{
      {"progress bar", "start\r\n[#   ] 25%\r[##  ] 50%\r[####] 100%\r\ndone\r\n", "start\n[####] 100%\ndone"},
      {"colours and trailing blank lines", "\x1b[31mred\x1b[0m plain   \r\n\r\n\r\n  \r\n", "red plain"},
      {"long line unwrapped", wide + "\r\n", wide},
      {"cursor movement", "abc\x1b[2Dx\r\n", "axc"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    auto text = rendered_output(c.bytes);
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

// Far more lines than the screen holds: all of them render, in order, and
// the text is cut to its head and tail.
TEST(ScratchRender, LongOutputKeepsItsHeadAndTail) {
  std::string bytes;
  std::string plain;
  for (int n = 1; n <= 100000; ++n) {
    bytes += "line " + std::to_string(n) + "\r\n";
    plain += "line " + std::to_string(n) + "\n";
  }
  // Drops the final newline, because the rendered text doesn't end with one.
  plain.pop_back();
  auto text = rendered_output(bytes);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("line 1\nline 2\n")) << text->substr(0, 40);
  EXPECT_TRUE(text->ends_with("line 99999\nline 100000")) << text->substr(text->size() - 40);
  // The marker counts plain.size() - 20000 bytes, so the test expects exactly 20000 bytes of head
  // and tail to be kept.
  std::string skipped = "[\u2026 " + std::to_string(plain.size() - 20000) + " bytes skipped \u2026]";
  EXPECT_NE(text->find(skipped), std::string::npos) << skipped;
}

}  // namespace
}  // namespace tillerd::surfaces
