// The hidden shell, run for real: bash processes, their logs and working
// folders in a private folder of the test's own, and the output cut.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include "shell/cut.hpp"
#include "shell/shell.hpp"
#include "shell/timeout.hpp"
#include "text.hpp"

namespace tillerd::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder that serves as HOME and TMPDIR, so the private folder and
// the shell's run folder are the test's own.
class ShellTest : public ::testing::Test {
 protected:
  // HOME, TMPDIR and USER must be set before Shell::make, because the run folder the tests inspect
  // (root_/ostrel-tester/<tag>, with "tester" from USER) is only expected inside root_ once these
  // are in place.
  void SetUp() override {
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("TMPDIR", root_.c_str(), 1);
    ::setenv("USER", "tester", 1);
    shell_ = Shell::make();
  }

  // Records a non-fatal failure with the error's short form when the call fails, then returns an
  // empty Json so that the caller's own comparisons fail rather than the helper ending the test.
  Json run(const std::string& command, std::chrono::milliseconds timeout = 60s) {
    auto answer = shell_->bash(command, timeout);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().short_form());
    return answer.ok() ? *answer : Json();
  }

  // The notes of finished jobs, waiting (generously) until `count` have come.
  std::vector<std::string> notes(size_t count) {
    std::vector<std::string> all;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
      for (auto& note : shell_->finished()) all.push_back(std::move(note));
      if (all.size() < count) std::this_thread::sleep_for(20ms);
    }
    return all;
  }

  std::string run_folder() const { return root_ + "/ostrel-tester/" + shell_->tag(); }

  // folder_ is declared before root_ so that it is built first; root_ reads folder_.path() in its
  // initializer, and swapping the two would read an unbuilt member.
  support::TempFolder folder_;
  std::string root_ = folder_.path();
  std::shared_ptr<Shell> shell_;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The cut as described, on the whole text at once: the oracle for the
// streaming one.
std::string plain_cut(std::string_view bytes) {
  // The cut works on the text after invalid bytes have been replaced, so every length and the
  // skipped count refer to the replaced text, not the raw bytes.
  std::string text = text::lossy(bytes);
  if (text.size() <= 20000) return text;
  // A byte starts a character unless it is a UTF-8 continuation byte (10xxxxxx); the position just
  // past the end counts as a boundary as well.
  auto boundary = [&](size_t i) { return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80; };
  // The head backs up to the start of the character that covers byte 4000. In the straddling case,
  // the euro sign occupies bytes 3999 to 4001, so byte 4000 is a continuation byte and the head
  // becomes 3999.
  size_t head = 4000;
  while (!boundary(head)) --head;
  // The tail moves forward to the next character start. In the straddling case the emoji occupies
  // bytes 14002 to 14005 and 14003 is a continuation byte, so the tail becomes 14006, and 14006
  // minus 3999 gives the 10007 skipped bytes.
  size_t tail = text.size() - 16000;
  while (!boundary(tail)) ++tail;
  return text.substr(0, head) + fmt::format("\n[\u2026 {} bytes skipped \u2026]\n", tail - head) + text.substr(tail);
}

TEST(Cut, KeepsHeadAndTailAtCharacterBoundaries) {
  const std::string euro = "\u20AC";       // 3 bytes
  const std::string face = "\U0001F600";   // 4 bytes
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  std::string exact(20000, 'a');
  std::string one_over(20001, 'b');
  // A 3-byte character over byte 4000 (bytes 3999..4001) and a 4-byte one
  // over the tail's start (length - 16000 falls on its second byte).
  std::string straddling = std::string(3999, 'h') + euro + std::string(10000, 'm') + face + std::string(15997, 't');
  // This checks that the tail's start (length minus 16000) falls on the emoji's second byte, so
  // the case really exercises the forward search.
  ASSERT_EQ(straddling.size() - 16000, 3999 + 3 + 10000 + 1);
  std::vector<Case> cases = {
      {"exactly 20000 bytes stay whole", exact, exact},
      {"20001 bytes skip one", one_over,
       std::string(4000, 'b') + "\n[\u2026 1 bytes skipped \u2026]\n" + std::string(16000, 'b')},
      {"characters across both cuts", straddling,
       std::string(3999, 'h') + "\n[\u2026 10007 bytes skipped \u2026]\n" + std::string(15997, 't')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(middle_skipped(c.text), c.expected) << c.name;
  }
}

TEST(Cut, StreamingEqualsTheWholeTextCut) {
  // The fixed seed makes every round reproducible, so a failing round number can be rerun exactly.
  std::mt19937 random(7);
  // The pieces include a lone 0xFF, truncated sequences and a stray continuation byte, so the
  // streaming replacement has to agree with the whole-text one even when a chunk boundary splits a
  // sequence.
  const std::vector<std::string> pieces = {"a", "\n", "\u00E9", "\u20AC", "\U0001F600", "\xFF", "\xE2\x82", "\xC3",
                                           "\xF0\x9F\x98", "\x80"};
  for (int round = 0; round < 40; ++round) {
    std::string bytes;
    // Lengths from 19990 to 49989 fall on both sides of the 20000-byte limit.
    size_t length = 19990 + random() % 30000;
    while (bytes.size() < length) bytes += pieces[random() % pieces.size()];
    Cut cut;
    for (size_t at = 0; at < bytes.size();) {
      // Steps run from 1 to 5000 bytes. The last substr may be shorter than the step, since substr
      // clamps to the end of the string.
      size_t step = 1 + random() % 5000;
      cut.add(std::string_view(bytes).substr(at, step));
      at += step;
    }
    ASSERT_EQ(cut.finish(), plain_cut(bytes)) << "round " << round;
  }
}

TEST(Timeout, DefaultsAndLimit) {
  // With no value the timeout is 120000 ms, zero is accepted, and 600000 is the largest value
  // allowed.
  EXPECT_EQ(*timeout(std::nullopt), 120000ms);
  EXPECT_EQ(*timeout(0), 0ms);
  EXPECT_EQ(*timeout(600000), 600000ms);
  auto over = timeout(600001);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().short_form(), "the timeout may be at most 600000 ms");
}

TEST_F(ShellTest, WorkingFolderFollowsCdAcrossCommands) {
  // The name holds an apostrophe, blanks and double quotes, so the working folder must survive
  // shell quoting in both directions.
  std::string odd = root_ + "/it's a \"folder\"";
  ASSERT_TRUE(fs::create_directory(odd));
  EXPECT_EQ(shell_->cwd(), root_);

  // Once C++ unescapes this literal, bash sees the name escaped with backslashes after a quoted
  // $HOME.
  Json first = run("cd \"$HOME\"/it\\'s\\ a\\ \\\"folder\\\"");
  EXPECT_EQ(first, (Json{{"exit_code", 0}, {"output", ""}}));
  EXPECT_EQ(shell_->cwd(), odd);
  EXPECT_EQ(run("pwd")["output"], odd + "\n");

  // The command's files are gone once it has answered.
  EXPECT_TRUE(fs::is_empty(run_folder()));

  // A folder that vanished: the command runs in the daemon's own folder, which becomes the working folder.
  ASSERT_TRUE(fs::remove(odd));
  // The test process's own folder, which the command falls back to once the recorded folder no
  // longer exists.
  std::string own = fs::current_path().string();
  EXPECT_EQ(run("pwd")["output"], own + "\n");
  EXPECT_EQ(shell_->cwd(), own);
}

TEST_F(ShellTest, FolderNameEndingInABlankIsKept) {
  // The trailing blank must be kept, so the reported working folder must not be trimmed.
  std::string blank = root_ + "/ends in a blank ";
  ASSERT_TRUE(fs::create_directory(blank));
  run("cd \"$HOME/ends in a blank \"");
  EXPECT_EQ(shell_->cwd(), blank);
}

TEST_F(ShellTest, ExitCodesSignalsAndOutput) {
  struct Case {
    std::string command;
    Json expected;
  };
  // A command killed by a signal reports "signal" instead of "exit_code"; the 0xFF byte in the
  // printf output comes back as U+FFFD.
  std::vector<Case> cases = {
      {"exit 3", {{"exit_code", 3}, {"output", ""}}},
      {"echo out; echo err >&2; exit 255", {{"exit_code", 255}, {"output", "out\nerr\n"}}},
      {"cd /; kill -9 $$", {{"signal", 9}, {"output", ""}}},
      {"printf 'a\\377b'", {{"exit_code", 0}, {"output", "a\uFFFDb"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command), c.expected) << c.command;
  }
  // The bash that was killed wrote no working folder, so the folder stayed.
  EXPECT_EQ(shell_->cwd(), root_);
}

TEST_F(ShellTest, LongOutputIsCutWithCharactersAcrossBothCuts) {
  // The text is 70005 bytes. The head stops at 3999, before the euro sign. The tail's start,
  // 54005, is the emoji's last byte (54002 to 54005), so the tail moves to 54006, and 54006 minus
  // 3999 gives 50007 skipped bytes.
  std::string bytes = std::string(3999, 'h') + "\u20AC" + std::string(50000, 'm') + "\U0001F600" + std::string(15999, 't');
  std::ofstream(root_ + "/big") << bytes;
  Json answer = run("cat big");
  EXPECT_EQ(answer["output"], std::string(3999, 'h') + "\n[\u2026 50007 bytes skipped \u2026]\n" + std::string(15999, 't'));
}

TEST_F(ShellTest, CommandPastItsTimeoutRunsOnAndIsToldOnce) {
  // A zero timeout sends the command to the background at once; the half-second sleep lets the
  // note arrive shortly afterwards.
  Json answer = run("echo started; sleep 0.5; echo done; exit 4", 0ms);
  ASSERT_TRUE(answer.contains("background")) << answer.dump();
  EXPECT_EQ(answer["background"], 1);
  int pid = answer["pid"];
  std::string log = answer["log"];
  EXPECT_EQ(log, run_folder() + "/1.log");
  // The stop command kills the negated pid, so the pid is the job's process group.
  EXPECT_EQ(answer["stop"], fmt::format("kill -- -{}", pid));
  EXPECT_EQ(answer["note"],
            "Still running after 0 seconds, so it now runs in the background. Read its output from the log; the "
            "answer to a later call says when it finishes.");
  // Output written before the cut-off is still returned, even though the job goes on.
  EXPECT_TRUE(answer.contains("output"));

  auto told = notes(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], fmt::format("Background command 1 (`echo started; sleep 0.5; echo done; exit 4`) finished "
                                 "with exit code 4; its output is in {}.",
                                 log));
  // A note is handed out once; a second call after it was taken returns nothing.
  EXPECT_TRUE(shell_->finished().empty());
  EXPECT_EQ(contents(log), "started\ndone\n");
  // Ids go on; a command that ends in time uses one too.
  run("true");
  // This job's id is 3 because the in-time "true" used id 2.
  Json third = run("sleep 5", 0ms);
  EXPECT_EQ(third["background"], 3);
  ::kill(-third["pid"].get<pid_t>(), SIGKILL);
}

TEST_F(ShellTest, StopCommandEndsTheJobsWholeGroup) {
  // Each job writes its pid to a file in the working folder (root_), and `wait` keeps bash alive
  // until the grandchild ends.
  Json answer = run("sleep 1000 & echo $! > child; wait", 1999ms);
  ASSERT_TRUE(answer.contains("background")) << answer.dump();
  // The note shows whole seconds, so 1999 ms reads as 1. The 27-character prefix stops before the
  // ending that tells "second" from "seconds".
  EXPECT_EQ(answer["note"].get<std::string>().substr(0, 27), "Still running after 1 secon");
  pid_t child = std::stoi(contents(root_ + "/child"));
  ASSERT_EQ(::kill(child, 0), 0);

  // The stop command, run through the same shell, ends the whole group, and the note reports
  // signal 15, the default signal that kill sends.
  EXPECT_EQ(run(answer["stop"].get<std::string>()), (Json{{"exit_code", 0}, {"output", ""}}));
  auto told = notes(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("finished with signal 15;"), std::string::npos) << told[0];
  // The grandchild got the signal too: it ends, and is reaped by whoever inherited it.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The loop ends when the /proc entry is gone (reaped), when the state is Z (ended but not
  // reaped), or when the deadline passes.
  while (fs::exists(fmt::format("/proc/{}", child)) && std::chrono::steady_clock::now() < deadline) {
    std::string stat = contents(fmt::format("/proc/{}/stat", child));
    if (stat.find(") Z ") != std::string::npos) break;  // ended, not yet reaped
    std::this_thread::sleep_for(20ms);
  }
  std::string stat = contents(fmt::format("/proc/{}/stat", child));
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(ShellTest, NotesNameTheFirstLineShortened) {
  std::string long_line = "true " + std::string(56, 'x');  // 61 characters
  ASSERT_EQ(long_line.size(), 61u);
  // Only the first line is named: "exit 2" without the carriage return.
  run("exit 2\r\necho second line", 0ms);
  run(long_line + "\necho more", 0ms);
  auto told = notes(2);
  ASSERT_EQ(told.size(), 2u);
  std::sort(told.begin(), told.end());  // the second may end first
  EXPECT_EQ(told[0].substr(0, told[0].find(';')), "Background command 1 (`exit 2`) finished with exit code 2");
  // The first 60 characters of a longer line are followed by an ellipsis.
  EXPECT_EQ(told[1].substr(0, told[1].find(')') + 1),
            "Background command 2 (`" + long_line.substr(0, 60) + "\u2026`)");
}

TEST_F(ShellTest, OldJobsAreForgottenOnlyOnceEndedAndTold) {
  // Twenty jobs that ended and were told.
  for (int i = 0; i < 20; ++i) run("true", 0ms);
  ASSERT_EQ(notes(20).size(), 20u);
  // A 21st job removes job 1's log while job 2's log stays.
  run("true", 0ms);  // the 21st
  EXPECT_FALSE(fs::exists(run_folder() + "/1.log"));
  EXPECT_TRUE(fs::exists(run_folder() + "/2.log"));
  // The 21st job is still told when it ends.
  EXPECT_EQ(notes(1).size(), 1u);

  // Running jobs are never forgotten, however many there are.
  auto other = Shell::make();
  std::vector<int> groups;
  for (int i = 0; i < 21; ++i) {
    auto answer = other->bash("sleep 100", 0ms);
    ASSERT_TRUE(answer.ok());
    groups.push_back((*answer)["pid"]);
  }
  std::string folder = root_ + "/ostrel-tester/" + other->tag();
  // Twenty-one running jobs all keep their logs.
  for (int id = 1; id <= 21; ++id) EXPECT_TRUE(fs::exists(fmt::format("{}/{}.log", folder, id))) << id;
  for (int pid : groups) ::kill(-pid, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  size_t ended = 0;
  // Counts are added up across calls because each note is handed out only once.
  while (ended < 21 && std::chrono::steady_clock::now() < deadline) {
    ended += other->finished().size();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ended, 21u);
}

TEST_F(ShellTest, CallsAtOnceShareTheShellAndEachEndIsToldOnce) {
  // Several commands at once, some ending in time and some not, while other
  // threads keep asking for notes: every job gets a distinct id and every
  // background end is told exactly once.
  std::mutex lock;
  std::vector<int> ids;
  std::vector<std::string> told;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        auto answer = shell_->bash(fmt::format("exit {}", t), i % 2 ? 0ms : 60000ms);
        ASSERT_TRUE(answer.ok());
        if (answer->contains("background")) {
          std::lock_guard hold(lock);
          ids.push_back((*answer)["background"]);
        }
      }
    });
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&] {
      while (!done) {
        for (auto& note : shell_->finished()) {
          std::lock_guard hold(lock);
          told.push_back(std::move(note));
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& c : callers) c.join();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits until as many notes have been collected as background ids, reading both vectors under
  // the lock.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard hold(lock);
      if (told.size() >= ids.size()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  for (auto& a : askers) a.join();
  EXPECT_TRUE(shell_->finished().empty());

  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(told.size(), ids.size());
  std::sort(told.begin(), told.end());
  // After sorting, unique must leave nothing to remove, so no note was told twice.
  EXPECT_EQ(std::unique(told.begin(), told.end()), told.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(ShellTest, ShellsAreNumberedWithinTheProcess) {
  auto next = Shell::make();
  // Tags begin with "run-<pid>-" followed by a counter that each Shell::make raises by one.
  std::string prefix = fmt::format("run-{}-", ::getpid());
  ASSERT_EQ(shell_->tag().substr(0, prefix.size()), prefix);
  EXPECT_EQ(std::stoul(next->tag().substr(prefix.size())), std::stoul(shell_->tag().substr(prefix.size())) + 1);
}

}  // namespace
}  // namespace tillerd::shell
