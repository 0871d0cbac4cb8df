// `bash` with an actor, end to end: the real tillerd linked to the stand-in
// service runs each command in the actor's own terminal, with real bash and
// zsh shells in real pseudo-terminals.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "linked_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using support::LinkedDaemon;
using support::RigOptions;
using tillerd::Json;
using Clock = std::chrono::steady_clock;

const std::string no_marks = "this computer's shell marks no commands";
const std::string advice =
    "This computer's shell doesn't report commands, so bash can't run here: open a terminal with terminal_open, "
    "type the command with terminal_send, and read it with terminal_read.";

std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

// A rig whose terminals run `shell`, in a home with a quiet start-up.
std::unique_ptr<LinkedDaemon> rig_with(const std::string& shell, RigOptions options = {}) {
  options.env.push_back({"SHELL", shell});
  auto rig = std::make_unique<LinkedDaemon>(options);
  std::ofstream(rig->folder() / ".zshrc") << "PS1='%~ %# '\n";
  std::ofstream(rig->folder() / ".bash_profile") << "PS1='\\w \\$ '\n";
  return rig;
}

// A `bash` call that answers without an error: its answer as JSON.
Json ran(LinkedDaemon& rig, const Json& arguments, const std::string& actor = "ada") {
  Json result = rig.call("bash", arguments, actor, 600s);
  EXPECT_FALSE(result.value("isError", true)) << result.dump();
  return Json::parse(text_of(result));
}

// A `bash` call that fails: its error text.
std::string refused(LinkedDaemon& rig, const Json& arguments, const std::string& actor = "ada") {
  Json result = rig.call("bash", arguments, actor, 600s);
  EXPECT_TRUE(result.value("isError", false)) << result.dump();
  return text_of(result);
}

// Waits for a "surfaces/changed" whose list satisfies `wanted`.
bool listed(LinkedDaemon& rig, const std::function<bool(const Json&)>& wanted) {
  auto deadline = Clock::now() + support::long_wait;
  while (Clock::now() < deadline) {
    auto message = rig.connection().next_json(1s);
    if (message && message->value("method", "") == "surfaces/changed" && wanted((*message)["params"]["surfaces"])) {
      return true;
    }
  }
  return false;
}

// The terminal list showed a terminal, and later none.
bool opened_then_closed(LinkedDaemon& rig) {
  return listed(rig, [](const Json& list) { return !list.empty(); }) &&
         listed(rig, [](const Json& list) { return list.empty(); });
}

class Commands : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Shells, Commands, ::testing::Values("/bin/bash", "/usr/bin/zsh"),
                         [](const auto& info) { return info.param.substr(info.param.rfind('/') + 1); });

// The first call opens "Ostrel's commands" where the hidden shell is; the
// next ones reuse it in the folder the last one left, and the hidden shell
// follows the terminal.
TEST_P(Commands, OpenOnceThenReuseAndFollowTheFolder) {
  auto rig = rig_with(GetParam());
  std::string home = rig->folder().path();
  ::mkdir((home + "/work").c_str(), 0700);
  ::mkdir((home + "/work/deeper").c_str(), 0700);
  ASSERT_NE(text_of(rig->call("bash", {{"command", "cd work && pwd"}})).find(home + "/work"), std::string::npos);

  Json first = rig->call("bash", {{"command", "pwd; printf 'err\\n' >&2"}}, "ada");
  ASSERT_FALSE(first.value("isError", true)) << first.dump();
  Json answer = Json::parse(text_of(first));
  std::string id = answer.value("terminal", "");
  ASSERT_TRUE(id.starts_with("t")) << answer;
  EXPECT_EQ(text_of(first), fmt::format(R"({{"exit_code":0,"output":"{}/work\nerr","terminal":"{}"}})", home, id));
  EXPECT_TRUE(listed(*rig, [&](const Json& list) {
    for (const auto& t : list) {
      if (t["id"] == id) return t["title"] == "Ostrel's commands" && t["controller"] == "ada";
    }
    return false;
  }));

  Json second = ran(*rig, {{"command", "cd deeper && echo made > f.txt && exit_with() { return $1; }; exit_with 3"}});
  EXPECT_EQ(second["terminal"], id);
  EXPECT_EQ(second["exit_code"], 3);
  EXPECT_EQ(second["output"], "");
  // The hidden shell and the file tools go on in the terminal's folder.
  EXPECT_NE(text_of(rig->call("read", {{"file_path", "f.txt"}})).find("made"), std::string::npos);
  EXPECT_NE(text_of(rig->call("bash", {{"command", "pwd"}})).find(home + "/work/deeper"), std::string::npos);

  Json third = ran(*rig, {{"command", "pwd"}});
  EXPECT_EQ(third["terminal"], id);
  EXPECT_EQ(third["output"], home + "/work/deeper");
}

// Several lines run as one command: one answer for all of them, with the
// exit code of the last, and nothing left to run afterwards.
TEST_P(Commands, AMultiLineCommandAnswersForAllItsLines) {
  auto rig = rig_with(GetParam());
  ::mkdir((rig->folder() / "sub").c_str(), 0700);
  Json answer = ran(*rig, {{"command", "echo one\ncd sub\n\techo 'two!'  # said\nprintf '%s\\n' \"$PWD\" | wc -c\nfalse"}});
  EXPECT_EQ(answer["exit_code"], 1);
  EXPECT_EQ(answer["output"], fmt::format("one\ntwo!\n{}", (rig->folder() / "sub").size() + 1));
  Json next = ran(*rig, {{"command", "pwd"}});
  EXPECT_EQ(next["terminal"], answer["terminal"]);
  EXPECT_EQ(next["output"], rig->folder() / "sub");
  // Nothing of the first command ran late into the second's answer.
  EXPECT_EQ(next["exit_code"], 0);
  // A command with no command in it still ends.
  Json blank = ran(*rig, {{"command", "   "}});
  EXPECT_EQ(blank["exit_code"], 0);
  EXPECT_EQ(blank["terminal"], answer["terminal"]);
}

// A progress bar redrawn with carriage returns leaves its final state, and
// blank lines at the end are gone.
TEST_P(Commands, OutputIsWhatAPersonSaw) {
  auto rig = rig_with(GetParam());
  Json answer = ran(*rig, {{"command", "printf 'go\\n[#  ] 1%%\\r[## ] 50%%\\r[###] 100%%\\n\\033[1mdone\\033[0m\\n\\n\\n'"}});
  EXPECT_EQ(answer["output"], "go\n[###] 100%\ndone");
}

// Each command waits until the other has started: they finish only when
// they run at the same time.
TEST(Commands, TwoCallsAtOnceGetTwoTerminals) {
  auto rig = rig_with("/bin/bash");
  auto meet = [&](const std::string& mine, const std::string& other) {
    return ran(*rig, {{"command", fmt::format("touch \"$HOME/{0}\"; until [ -e \"$HOME/{1}\" ]; do sleep 0.01; done; "
                                              "echo {0}",
                                              mine, other)},
                      {"timeout", 60000}});
  };
  auto one = std::async(std::launch::async, [&] { return meet("one", "two"); });
  auto two = std::async(std::launch::async, [&] { return meet("two", "one"); });
  Json a = one.get(), b = two.get();
  EXPECT_EQ(a["output"], "one");
  EXPECT_EQ(b["output"], "two");
  EXPECT_NE(a["terminal"], b["terminal"]);
  // Both are free again: the next call reuses one of them.
  Json again = ran(*rig, {{"command", "true"}});
  EXPECT_TRUE(again["terminal"] == a["terminal"] || again["terminal"] == b["terminal"]) << again;
}

// Past its timeout a command keeps running in its reserved terminal: a call
// that names it is refused, so is another actor's, and the owner's next call
// opens another terminal.
TEST(Commands, BusyAndForeignTerminalsAreRefused) {
  auto rig = rig_with("/bin/bash");
  std::string folder_before = text_of(rig->call("bash", {{"command", "pwd"}}));
  Json slow = ran(*rig, {{"command", "cd /; sleep 30"}, {"timeout", 300}}, "bob");
  std::string id = slow.value("terminal", "");
  EXPECT_EQ(slow, Json({{"note", fmt::format("It is still running in terminal {}: wait for it with terminal_wait, "
                                             "read it with terminal_read, or stop it with terminal_send key ctrl+c.",
                                             id)},
                        {"running", true},
                        {"terminal", id}}));
  EXPECT_EQ(text_of(rig->call("bash", {{"command", "pwd"}})), folder_before);

  EXPECT_EQ(refused(*rig, {{"command", "true"}, {"terminal", id}}, "bob"),
            fmt::format("terminal {} is running something: wait for it or stop it with the terminal tool", id));
  EXPECT_EQ(refused(*rig, {{"command", "true"}, {"terminal", id}}, "ada"),
            "someone else controls this terminal now: read it, and wait until they hand it back");
  EXPECT_EQ(refused(*rig, {{"command", "true"}, {"terminal", "t0"}}, "bob"),
            "there is no terminal t0: it was closed or its shell exited");

  Json other = ran(*rig, {{"command", "echo other"}}, "bob");
  EXPECT_NE(other["terminal"], id);
  EXPECT_EQ(other["output"], "other");
  // A shell that exits with its command leaves the note of a running command.
  Json gone = ran(*rig, {{"command", "exit"}, {"terminal", other["terminal"]}}, "bob");
  EXPECT_EQ(gone["running"], true);
  EXPECT_EQ(gone["terminal"], other["terminal"]);
}

// A terminal that shows its prompt but whose program reads no input (here a
// command that forges the shell's end and prompt marks, then sleeps with
// its input unbuffered): the
// command cannot be typed, and the terminal is not left reserved.
TEST(Commands, AFailedWriteFreesTheTerminal) {
  RigOptions options;
  options.time_scale = 10;
  auto rig = rig_with("/bin/bash", options);
  // stty comes first, so the forged marks show only once the input is unbuffered.
  Json forged = ran(*rig, {{"command", "stty -icanon; printf '\\033]133;D;0;k=%s\\033\\\\\\033]133;B;k=%s\\033\\\\' "
                                       "\"$_ostrel_key\" \"$_ostrel_key\"; sleep 1000"}});
  std::string id = forged.value("terminal", "");
  ASSERT_EQ(forged.value("output", "?"), "") << forged;
  Json typed{{"command", "echo " + std::string(300000, 'x')}, {"terminal", id}, {"timeout", 5000}};
  const std::string stuck = "the program in the terminal isn't reading its input";
  EXPECT_TRUE(refused(*rig, typed).starts_with(stuck));
  // Not "terminal ... is running something": the failed call let it go.
  EXPECT_TRUE(refused(*rig, typed).starts_with(stuck));
}

TEST(Commands, TimeoutIsReadAsTheHiddenShellReadsIt) {
  auto rig = rig_with("/bin/bash");
  const std::string unfit = "these arguments don't fit the tool: ";
  struct Case {
    Json timeout;
    std::string error;
  };
  for (const Case& c : {Case{600001, "the timeout may be at most 600000 ms"},
                        Case{-5, unfit + "invalid value: integer `-5`, expected u64"},
                        Case{1.5, unfit + "invalid type: floating point `1.5`, expected u64"},
                        Case{"5000", unfit + "invalid type: string \"5000\", expected u64"}}) {
    Json arguments{{"command", "echo never > never.txt"}, {"timeout", c.timeout}};
    EXPECT_EQ(refused(*rig, arguments), c.error) << c.timeout;
    Json hidden = rig->call("bash", arguments);
    EXPECT_TRUE(hidden.value("isError", false)) << hidden.dump();
    EXPECT_EQ(text_of(hidden), c.error) << c.timeout;
  }
  // Each of these would answer "running" if it were read as a short timeout.
  std::vector<Json> timeouts{600000, nullptr};
  std::vector<std::future<Json>> calls;
  for (const auto& timeout : timeouts) {
    calls.push_back(std::async(std::launch::async, [&rig, timeout] {
      return ran(*rig, {{"command", "sleep 6; echo done"}, {"timeout", timeout}});
    }));
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    Json answer = calls[i].get();
    EXPECT_EQ(answer.value("output", ""), "done") << timeouts[i] << ": " << answer;
  }
  // The refused calls ran nothing.
  EXPECT_EQ(ran(*rig, {{"command", "test -e never.txt; echo $?"}})["output"], "1");
}

// A shell without integration (a stand-in that only passes its arguments on
// to sh) is detected once, after the prompt wait, and refused at once after.
void no_integration(double time_scale) {
  RigOptions options;
  options.time_scale = time_scale;
  support::TempFolder bin;
  std::string shell = bin / "plainsh";
  std::ofstream(shell) << "#!/bin/sh\nexec /bin/sh \"$@\"\n";
  ::chmod(shell.c_str(), 0755);
  auto rig = rig_with(shell, options);

  auto start = Clock::now();
  EXPECT_EQ(refused(*rig, {{"command", "true"}}), no_marks + ". " + advice);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::duration<double>(30.0 / (time_scale > 0 ? time_scale : 1)) - 50ms);
  // The terminal it opened was closed again.
  EXPECT_TRUE(opened_then_closed(*rig)) << rig->daemon().err();

  start = Clock::now();
  EXPECT_EQ(refused(*rig, {{"command", "true"}}), no_marks + ". " + advice);
  EXPECT_EQ(refused(*rig, {{"command", "true"}, {"terminal", "t1"}}), no_marks);
  // Refused without waiting for a prompt again (a wait of 30 s leaves room
  // for any machine's load).
  if (time_scale == 0) {
    EXPECT_LT(Clock::now() - start, 20s);
  }
}

TEST(Commands, AShellWithoutMarksIsDetectedOnce) { no_integration(10); }

// A shell that gets the integration but prints no marks (as a bash older
// than 4.4 does; here a stand-in named bash) is refused after each prompt
// wait, without counting as a shell that marks no commands.
TEST(Commands, AnIntegratedShellWithoutPromptIsRefusedEachTime) {
  RigOptions options;
  options.time_scale = 10;
  support::TempFolder bin;
  std::string shell = bin / "bash";
  // It ignores the hang-up, so a closed terminal lingers: the next call must
  // not take it up.
  std::ofstream(shell) << "#!/bin/sh\ntrap '' HUP\nexec /bin/sh -i\n";
  ::chmod(shell.c_str(), 0755);
  auto rig = rig_with(shell, options);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(refused(*rig, {{"command", "true"}}),
              "the shell showed no prompt within 30 s, so the command didn't run: run it again");
  }
}

TEST(Commands, AShellWithoutMarksCostsThirtySecondsOnce) { no_integration(0); }

}  // namespace
