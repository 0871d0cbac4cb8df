// Terminals through the real registry: real shells (bash with its
// integration unless a test picks zsh) in real pseudo-terminals.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <signal.h>

#include "surfaces/ids.hpp"
#include "surfaces/terminal.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces/tools.hpp"
#include "binary.hpp"
#include "processes.hpp"
#include "terminals.hpp"
#include "text.hpp"

namespace tillerd::surfaces {
namespace {

using namespace std::chrono_literals;
using testing::read_until;
using testing::Recorder;
using testing::TerminalHome;
using testing::wait_state;

// Each test gets bash by default, its own TerminalHome and a fresh registry. TearDown closes every
// terminal while the test's environment is still in place, before `home` restores the old one.
class Terminals : public ::testing::Test {
 protected:
  void SetUp() override { use("bash"); }

  // The old registry's terminals are closed before the old home is destroyed. The old home
  // restores the environment before the new one saves it, so the new home records the original
  // values, not the previous test home's.
  void use(const std::string& shell) {
    auto found = TerminalHome::find_shell(shell);
    if (!found) GTEST_SKIP() << "no " << shell << " here";
    if (surfaces) testing::close_all(*surfaces);
    home.reset();
    home.emplace(*found);
    surfaces = Surfaces::make();
  }

  void TearDown() override {
    if (surfaces) testing::close_all(*surfaces);
  }

  // Uses EXPECT, not ASSERT, because it returns a value; the failure comes back as nullptr, which
  // callers ASSERT on.
  std::shared_ptr<Terminal> open(Open request = {}) {
    auto described = surfaces->open(request);
    EXPECT_TRUE(described) << described.error().short_form();
    if (!described) return nullptr;
    auto terminal = surfaces->terminal((*described)["id"]);
    EXPECT_TRUE(terminal);
    return terminal ? *terminal : nullptr;
  }

  // Waits for the shell's first prompt, so what is typed next is read by it.
  void ready(Terminal& terminal) {
    EXPECT_TRUE(wait_state(terminal, [](const Shared& s) { return s.prompt; })) << "no prompt";
  }

  // shared() holds the state lock while the title is computed from it.
  std::string title(Terminal& terminal) {
    auto state = terminal.shared();
    return terminal.title(*state);
  }

  // The title is recomputed on each wake until it equals `want` or the default limit passes.
  bool titled(Terminal& terminal, const std::string& want) {
    return wait_state(terminal, [&](const Shared& s) { return terminal.title(s) == want; });
  }

  std::optional<TerminalHome> home;
  std::shared_ptr<Surfaces> surfaces;
};

TEST_F(Terminals, TheShellSeesItsEnvironmentAndRunsTheInitialCommand) {
  ::unsetenv("LANG");
  auto terminal = open({.command = "echo \"[$OSTREL_SURFACE|$TERM|$LANG|$COLORTERM|$TERM_PROGRAM|$PAGER]\""});
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(read_until(*terminal, "[" + terminal->id() + "|xterm-256color|en_US.UTF-8|truecolor|Ostrel|]"));
  EXPECT_TRUE(terminal->integrated());

  // A LANG of our own stays, and a terminal opened for commands pages with cat.
  ::setenv("LANG", "C.UTF-8", 1);
  // A plain terminal sets all three pagers to cat and keeps the LANG given here.
  auto plain = open({.command = "echo \"[$LANG|$PAGER|$GIT_PAGER|$MANPAGER]\"", .plain = true});
  ASSERT_TRUE(plain);
  ASSERT_TRUE(read_until(*plain, "[C.UTF-8|cat|cat|cat]"));
  EXPECT_TRUE(plain->commands_only());
}

TEST_F(Terminals, ZshGetsItsIntegrationToo) {
  use("zsh");
  std::filesystem::create_directories(home->home() + "/src");
  // "~/src" is expanded against the home folder, so the title becomes its last component, "src".
  auto terminal = open({.cwd = "~/src", .command = "echo \"[$OSTREL_SURFACE|$TERM]\""});
  ASSERT_TRUE(terminal);
  EXPECT_TRUE(terminal->integrated());
  ASSERT_TRUE(read_until(*terminal, "[" + terminal->id() + "|xterm-256color]"));
  EXPECT_TRUE(titled(*terminal, "src")) << title(*terminal);
  ASSERT_TRUE(wait_state(*terminal, [](const Shared& s) { return s.finished > 0 && s.exit_code == 0; }));
}

TEST_F(Terminals, SizesAreClampedAndTheShellSeesThem) {
  struct Case {
    std::optional<uint16_t> cols, rows;
    uint16_t want_cols, want_rows;
  };
  // No size gives 120x40; 5x0 is raised to the minimum 10x4; 9999x9999 is lowered to the maximum
  // 500x300; 81x25 is kept.
  for (const Case& c : {Case{std::nullopt, std::nullopt, 120, 40}, Case{5, 0, 10, 4}, Case{9999, 9999, 500, 300},
                        Case{81, 25, 81, 25}}) {
    auto terminal = open({.command = "stty size", .cols = c.cols, .rows = c.rows});
    ASSERT_TRUE(terminal);
    Json described = terminal->describe();
    EXPECT_EQ(described["cols"], c.want_cols);
    EXPECT_EQ(described["rows"], c.want_rows);
    // stty size prints rows then columns. The leading newline anchors the match to the start of a
    // line, so "4 10" cannot match inside a longer number.
    ASSERT_TRUE(read_until(*terminal, "\n" + std::to_string(c.want_rows) + " " + std::to_string(c.want_cols)));
  }
}

TEST_F(Terminals, FoldersAndTheTitlesThatFollowThem) {
  std::filesystem::create_directories(home->home() + "/projects");
  std::filesystem::create_directories(home->home() + "/alice");
  std::string file = home->folder() / "file";
  std::ofstream(file) << "x";

  struct Case {
    std::optional<std::string> cwd;
    std::string title;
  };
  // Seven cases succeed, and each terminal stays open until TearDown, which is why the list holds
  // seven at the end.
  for (const Case& c : {Case{std::nullopt, "~"}, Case{"~", "~"}, Case{"~/", "~"}, Case{"~//projects", "projects"},
                        Case{"~alice", "alice"}, Case{home->home() + "/projects/", "projects"}, Case{"/", "/"}}) {
    auto terminal = open({.cwd = c.cwd});
    ASSERT_TRUE(terminal);
    EXPECT_TRUE(titled(*terminal, c.title)) << c.cwd.value_or("(none)") << ": " << title(*terminal);
  }

  // A regular file and a missing path are both refused with the same message.
  for (const std::string& bad : {file, home->home() + "/missing"}) {
    auto opened = surfaces->open({.cwd = bad});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().short_form(), bad + " isn't a folder");
  }
  EXPECT_EQ(surfaces->list().size(), 7u) << "a bad folder leaves no terminal";
}

TEST_F(Terminals, AShellThatCannotStartLeavesNoTerminal) {
  ::setenv("SHELL", (home->folder() / "no-such-shell").c_str(), 1);
  auto opened = surfaces->open({});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().short_form(), "couldn't start the shell: No such file or directory");
  EXPECT_EQ(surfaces->list(), Json::array());
}

TEST_F(Terminals, AProgramsTitleWinsAndClearingItFallsBack) {
  auto terminal = open({.cwd = "~"});
  ASSERT_TRUE(terminal);
  ready(*terminal);
  // The title is given with leading spaces and a second line; only "build" is expected to remain.
  ASSERT_TRUE(terminal->write("printf '\\033]2;  build\\r\\nsecond line\\007'\r"));
  EXPECT_TRUE(titled(*terminal, "build")) << title(*terminal);
  // An empty title falls back to the folder's, "~" here.
  ASSERT_TRUE(terminal->write("printf '\\033]2;\\007'\r"));
  EXPECT_TRUE(titled(*terminal, "~")) << title(*terminal);
}

TEST_F(Terminals, ProgramStatusesAndTheRunningCommandShowInTheDescription) {
  auto terminal = open();
  ASSERT_TRUE(terminal);
  Recorder recorder;
  surfaces->connected(recorder.sink());
  ready(*terminal);
  // Only the most recent message counts, so a condition is met by the latest announced
  // description, not by an earlier one.
  auto shows = [&](const std::function<bool(const Json&)>& want) {
    return recorder.wait([&](const std::vector<Json>& all) {
      return !all.empty() && all.back()["method"] == "surfaces/changed" && !all.back()["params"]["surfaces"].empty() &&
             want(all.back()["params"]["surfaces"][0]);
    });
  };

  // The command runs until the test has seen it running.
  ASSERT_TRUE(terminal->write("printf '\\033]7501;state=working:progress=50:id=job:app=Make\\007'; "
                              "until [ -e \"$HOME/seen\" ]; do sleep 0.01; done\r"));
  EXPECT_TRUE(shows([](const Json& d) {
    // The id and the state=working field are not shown as given: the status holds state, progress
    // and app only.
    return d["status"] == Json{{"state", "working"}, {"progress", 50}, {"app", "Make"}} && d["running"] == true;
  })) << terminal->describe();

  std::ofstream(home->home() + "/seen").flush();
  EXPECT_TRUE(shows([](const Json& d) { return d["running"] == false; })) << terminal->describe();
  // Clearing with the same id leaves the terminal with no status.
  ASSERT_TRUE(terminal->write("printf '\\033]7501;state=clear:id=job\\007'\r"));
  EXPECT_TRUE(shows([](const Json& d) { return d["status"].is_null(); })) << terminal->describe();
}

TEST_F(Terminals, TheDescriptionHasItsKeys) {
  auto terminal = open({.by = "agent"});
  ASSERT_TRUE(terminal);
  Json described = terminal->describe();
  std::vector<std::string> keys;
  for (const auto& [key, value] : described.items()) keys.push_back(key);
  // The expected keys are listed in the order items() gives them.
  EXPECT_EQ(keys, (std::vector<std::string>{"cols", "controller", "handedFrom", "id", "kind", "openedAt", "rows",
                                            "running", "status", "title"}));
  EXPECT_EQ(described["kind"], "terminal");
  EXPECT_EQ(described["controller"], "agent");
  EXPECT_TRUE(described["handedFrom"].is_null());
  EXPECT_TRUE(described["status"].is_null());
  EXPECT_EQ(described["running"], false);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(described["openedAt"].get<uint64_t>(), static_cast<uint64_t>(now.count()));
  // openedAt is in milliseconds since the epoch and must lie within the last ten minutes (600000
  // ms).
  EXPECT_GT(described["openedAt"].get<uint64_t>(), static_cast<uint64_t>(now.count()) - 600000);
  EXPECT_EQ(surfaces->list(), Json::array({terminal->describe()}));
}

TEST_F(Terminals, ReadsAnswerAtLeastTheScreenAndReachIntoTheScrollback) {
  // With 10 rows, read(3) still answers the whole 10-line screen, while read(100) answers 100
  // lines reaching back into the scrollback.
  auto terminal = open({.rows = 10});
  ASSERT_TRUE(terminal);
  ready(*terminal);
  ASSERT_TRUE(terminal->write("seq 1 200\r"));
  ASSERT_TRUE(read_until(*terminal, "\n200\n"));
  // The exit code shows that seq has finished, so nothing more is printed between the two reads.
  ASSERT_TRUE(wait_state(*terminal, [](const Shared& s) { return s.exit_code.has_value(); }));

  // A count of lines: newlines plus one, since the last line has no newline.
  auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n') + 1; };
  auto few = terminal->read(3);
  ASSERT_TRUE(few);
  EXPECT_EQ(count((*few)["screen"]), 10) << "a read never answers less than the screen";
  EXPECT_EQ((*few)["exitCode"], 0);

  auto many = terminal->read(100);
  ASSERT_TRUE(many);
  std::string screen = (*many)["screen"];
  EXPECT_EQ(count(screen), 100);
  EXPECT_NE(screen.find("\n150\n151\n"), std::string::npos);
}

TEST_F(Terminals, NotificationsReachTheSinkAndEachShellsEndIsAnnouncedOnce) {
  auto terminal = open();
  ASSERT_TRUE(terminal);
  std::string id = terminal->id();
  // Once the shell is idle its description no longer changes, so the list
  // that connecting sends can be compared with the one read afterwards.
  ready(*terminal);
  Recorder recorder;
  surfaces->connected(recorder.sink());
  auto lists = [&] { return recorder.params("surfaces/changed"); };
  ASSERT_FALSE(lists().empty()) << "connecting sends the list at once";
  EXPECT_EQ(lists().front()["surfaces"], surfaces->list());

  ASSERT_TRUE(terminal->write("exit\r"));
  // The shell's end removes the terminal, which should produce exactly one list without surfaces.
  ASSERT_TRUE(testing::gone(*surfaces, id));
  // Another terminal's opening marks a point after any late duplicate.
  auto other = open();
  ASSERT_TRUE(other);
  // Messages reach the sink in order, so once the other terminal's opening is seen, any repeated
  // empty list would already have arrived.
  ASSERT_TRUE(recorder.wait([&](const std::vector<Json>& all) {
    for (const auto& message : all) {
      const Json& list = message["params"]["surfaces"];
      if (message["method"] == "surfaces/changed" && !list.empty() && list[0]["id"] == other->id()) return true;
    }
    return false;
  }));
  int without = 0;
  for (const auto& list : lists()) {
    if (list["surfaces"].empty()) ++without;
  }
  EXPECT_EQ(without, 1);
  // Without an attach no output is streamed.
  for (const auto& message : recorder.params("surface/output")) ADD_FAILURE() << "nothing was attached: " << message;
}

TEST_F(Terminals, AfterAnAttachEveryChunkArrivesOnceInOrder) {
  auto terminal = open();
  ASSERT_TRUE(terminal);
  Recorder recorder;
  surfaces->connected(recorder.sink());
  ready(*terminal);
  // The command line contains "finished-$((6*7))", and only the shell's output spells
  // "finished-42", so the echoed input cannot satisfy the wait. The same trick is used below with
  // asked-, deaf-, ignoring- and quoted labels.
  ASSERT_TRUE(terminal->write("for i in $(seq 1 20000); do echo line$i; done; echo finished-$((6*7))\r"));
  ASSERT_TRUE(wait_state(*terminal, [](const Shared& s) { return s.seq > 5; }));
  // attach answers the current screen and the number of the last chunk in it; streamed chunks
  // carry the following numbers.
  auto attached = terminal->attach();
  ASSERT_TRUE(attached) << attached.error().short_form();
  uint64_t seq = attached->second;
  EXPECT_FALSE(attached->first.empty());

  std::string streamed;
  size_t looked = 0;
  ASSERT_TRUE(recorder.wait([&](const std::vector<Json>& all) {
    for (; looked < all.size(); ++looked) {
      if (all[looked]["method"] == "surface/output") streamed += *text::unbase64(all[looked]["params"]["data"].get<std::string>());
    }
    return streamed.find("finished-42") != std::string::npos;
  }));
  // A chunk is numbered under the state lock but sent after it is let go,
  // in order, by the emulator thread: the count can be ahead of the sink,
  // never behind. Every chunk numbered so far arrives, once and in order.
  uint64_t numbered = terminal->shared()->seq;
  ASSERT_TRUE(recorder.wait([&](const std::vector<Json>& all) {
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if ((*it)["method"] == "surface/output") return (*it)["params"]["seq"].get<uint64_t>() >= numbered;
    }
    return false;
  })) << "the chunks stopped short of " << numbered;
  auto chunks = recorder.params("surface/output");
  ASSERT_FALSE(chunks.empty());
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk["surface"], terminal->id());
    // If attach answered seq 7, the chunks must be numbered 8, 9, 10 and so on, without gap or
    // repeat.
    EXPECT_EQ(chunk["seq"], ++seq);
  }
  EXPECT_GE(seq, numbered) << "no chunk was left out";

  // Once the session ends nothing streams; a new one learns the list at once.
  surfaces->disconnected();
  // Disconnecting stops streaming at once, and a new session is sent the list but no output.
  EXPECT_FALSE(terminal->shared()->streaming);
  Recorder next;
  surfaces->connected(next.sink());
  ASSERT_TRUE(terminal->write("echo more\r"));
  ASSERT_TRUE(read_until(*terminal, "\nmore"));
  EXPECT_EQ(next.params("surfaces/changed").front()["surfaces"][0]["id"], terminal->id());
  EXPECT_TRUE(next.params("surface/output").empty());
}

TEST_F(Terminals, ResizingToTheSameSizeSendsNothing) {
  auto terminal = open({.cols = 80, .rows = 24});
  ASSERT_TRUE(terminal);
  Recorder recorder;
  surfaces->connected(recorder.sink());
  // The shell's start changes the list (its title), and a change is
  // announced after the state lock is let go: wait until the announcements
  // have caught up with the idle shell, so that only a resize could add one.
  ready(*terminal);
  Json now = surfaces->list();
  ASSERT_TRUE(recorder.wait([&](const std::vector<Json>& all) {
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if ((*it)["method"] == "surfaces/changed") return (*it)["params"]["surfaces"] == now;
    }
    return false;
  })) << now;
  size_t before = recorder.params("surfaces/changed").size();
  // The count is checked right after resize returns: the same size adds no announcement, while a
  // new size adds one.
  ASSERT_TRUE(surfaces->resize(*terminal, 80, 24));
  EXPECT_EQ(recorder.params("surfaces/changed").size(), before);

  ASSERT_TRUE(surfaces->resize(*terminal, 100, 30));
  EXPECT_GT(recorder.params("surfaces/changed").size(), before);
  ASSERT_TRUE(wait_state(*terminal, [](const Shared& s) { return s.cols == 100 && s.rows == 30; }));
  ASSERT_TRUE(terminal->write("stty size\r"));
  ASSERT_TRUE(read_until(*terminal, "\n30 100"));
}

TEST_F(Terminals, AClosedTerminalEndsAndAnswersThatItClosed) {
  auto terminal = open();
  ASSERT_TRUE(terminal);
  std::string id = terminal->id();
  ASSERT_TRUE(surfaces->close(id));
  ASSERT_TRUE(testing::gone(*surfaces, id));
  // The shared state marks the terminal ended, and every later operation answers that it closed.
  EXPECT_TRUE(terminal->shared()->ended);

  auto read = terminal->read(10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "the terminal closed");
  auto attached = terminal->attach();
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().message(), "the terminal closed");
  auto resized = surfaces->resize(*terminal, 90, 30);
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().message(), "the terminal closed");
  auto closed = surfaces->close(id);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "there is no terminal " + id + ": it was closed or its shell exited");

  // A test waiting for such a terminal's screen fails rather than passing on.
  std::optional<Json> waited;
  // read_until records a non-fatal failure with the read's error and gives nothing.
  EXPECT_NONFATAL_FAILURE(waited = read_until(*terminal, "anything"), "the terminal closed");
  EXPECT_FALSE(waited);
}

// The number a shell printed after `label=`, from the screen; -1 (and a
// failed test) when it never showed.
long printed(Terminal& terminal, const std::string& label) {
  // The label is typed with quotes (for example j''ob=), so only the printed output contains it.
  // rfind takes the last match, and atol stops at the first non-digit.
  auto read = read_until(terminal, label);
  if (!read) return -1;
  std::string screen = (*read)["screen"];
  size_t at = screen.rfind(label);
  return std::atol(screen.c_str() + at + label.size());
}

TEST_F(Terminals, AProgramThatOutrunsTheEmulatorWaitsOnItsWrites) {
  auto terminal = open();
  ASSERT_TRUE(terminal);
  ready(*terminal);
  {
    // Holding the state lock stops the emulator thread at its next chunk:
    // the output piles up in the queue until the bound makes the reader wait.
    auto state = terminal->shared();
    ASSERT_TRUE(terminal->write("yes\r"));
    auto end = std::chrono::steady_clock::now() + 60s;
    // Waits until the backlog is within 64 KiB of the limit, then checks that it never goes past
    // it.
    while (terminal->backlog() + 65536 < Commands::backlog_limit && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(terminal->backlog() + 65536, Commands::backlog_limit) << "the queue never filled";
    std::this_thread::sleep_for(500ms);  // room for a faulty reader to go past the bound
    EXPECT_LE(terminal->backlog(), Commands::backlog_limit);
  }
  // Let go, the emulator works through the backlog and a read is answered.
  auto read = terminal->read(5);
  ASSERT_TRUE(read) << read.error().short_form();
  EXPECT_NE((*read)["screen"].get<std::string>().find("y\ny\ny"), std::string::npos);
  // Ctrl-C stops yes.
  ASSERT_TRUE(terminal->write("\x03"));
}

TEST_F(Terminals, AnswersToAProgramThatDoesNotReadAreDropped) {
  auto terminal = open();
  ASSERT_TRUE(terminal);
  ready(*terminal);
  // Each cursor-position query gets an answer the program never reads; they
  // fill its input long before the queries end, and the emulator goes on.
  ASSERT_TRUE(terminal->write("stty raw -echo; printf '\\033[6n%.0s' $(seq 1 30000); echo; echo asked-$((6*7)); sleep 600\r"));
  ASSERT_TRUE(read_until(*terminal, "asked-42"));
}

// Leaves the terminal running a program that reads nothing, its input raw:
// typing fills the terminal's buffers and then waits. The line prints its
// marker only after stty has changed the mode; typed before that, the text
// would meet the line discipline's cooked mode, which drops what overflows
// and never makes the writer wait.
void deaf(Terminal& terminal) {
  ASSERT_TRUE(terminal.write("stty raw -echo; echo deaf-$((6*7)); sleep 600\r"));
  auto shown = read_until(terminal, "deaf-42");
  ASSERT_TRUE(shown);
  ASSERT_NE(shown->value("screen", "").find("deaf-42"), std::string::npos);
}

TEST_F(Terminals, TypingIntoAProgramThatDoesNotReadFailsAtTheDeadline) {
  auto terminal = open();
  ASSERT_TRUE(terminal);
  ready(*terminal);
  ASSERT_NO_FATAL_FAILURE(deaf(*terminal));
  for (int i = 0; i < 2; ++i) {
    // A 1 MiB write cannot fit into a program that reads nothing, so it fails at its one-second
    // deadline. The second attempt shows that a later write fails the same way.
    auto typed = terminal->write(std::string(1 << 20, 'x'), Clock::now() + 1s);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message(), "the program in the terminal isn't reading its input");
  }
}

TEST_F(Terminals, ABackgroundJobHoldingTheTerminalDoesNotKeepItAlive) {
  auto terminal = open();
  ASSERT_TRUE(terminal);
  ready(*terminal);
  // The subshell ignores hang-up and then execs sleep, so $! is the pid of the job that outlives
  // the shell.
  ASSERT_TRUE(terminal->write("(trap '' HUP; exec sleep 600) & echo j''ob=$!\r"));
  pid_t job = static_cast<pid_t>(printed(*terminal, "job="));
  ASSERT_GT(job, 0);
  std::string id = terminal->id();
  ASSERT_TRUE(surfaces->close(id));
  ASSERT_TRUE(testing::gone(*surfaces, id));
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(job, 0), 0) << "the job outlives the shell";

  // Every thread of the terminal ends and lets go of it.
  std::weak_ptr<Terminal> left = terminal;
  // Once the test drops its own pointer, only the terminal's threads can keep it alive.
  terminal.reset();
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!left.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(left.expired()) << "a thread still holds the terminal";
  ::kill(job, SIGKILL);
}

TEST_F(Terminals, AShellThatIgnoresTheHangUpSignalStillCloses) {
  auto terminal = open();
  ASSERT_TRUE(terminal);
  ready(*terminal);
  // Only the shell's output spells "ignoring-2", so the trap is set before the close.
  ASSERT_TRUE(terminal->write("trap '' HUP; echo ignoring-$((1+1))\r"));
  ASSERT_TRUE(read_until(*terminal, "ignoring-2"));
  ASSERT_TRUE(surfaces->close(terminal->id()));
  EXPECT_TRUE(testing::gone(*surfaces, terminal->id()));
}

// terminal_close answers once the terminal is gone, even when what runs in
// it ignores the hang-up: then it is killed after its grace time.
TEST_F(Terminals, CloseEndsAProgramThatIgnoresTheHangUpBeforeItAnswers) {
  auto terminal = open();
  ASSERT_TRUE(terminal);
  ready(*terminal);
  std::string id = terminal->id();
  // exec replaces the shell with a program that ignores hang-up, so the close has to wait out the
  // grace time and kill it.
  ASSERT_TRUE(terminal->write("exec bash --norc -c 'trap \"\" HUP; echo ign\"\"oring; sleep 1037'\r"));
  ASSERT_TRUE(read_until(*terminal, "ignoring"));
  // The program is found through /proc by this environment entry; waiting for it covers the moment
  // during exec when no environment shows.
  const std::string mine = "OSTREL_SURFACE=" + id;
  ASSERT_TRUE(support::wait_some_with(mine, 60s));

  // The outer result says whether the tool could be called; the inner one holds the tool's own
  // answer.
  auto closed = run(surfaces, "terminal_close", {{"terminal", id}}, "agent");
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ(**closed, (Json{{"closed", true}, {"terminal", id}}));
  EXPECT_FALSE(surfaces->terminal(id)) << "still listed after the close answered";
  EXPECT_TRUE(support::wait_none_with(mine, 60s)) << "its programs run on";
  auto again = run(surfaces, "terminal_close", {{"terminal", id}}, "agent");
  ASSERT_TRUE(again && !*again);
  EXPECT_EQ(again->error().message(), "there is no terminal " + id + ": it was closed or its shell exited");
}

TEST_F(Terminals, ShellsHoldOnlyTheirOwnTerminalWithDefaultSignals) {
  // Read before any terminal opens, so that this process's controlling terminal can be compared
  // afterwards.
  std::string before = testing::read_file("/proc/self/stat");
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  ready(*second);
  ASSERT_TRUE(second->write("echo s''hell=$$; grep SigIgn /proc/self/status | tr -d ' \\t'\r"));
  pid_t shell = static_cast<pid_t>(printed(*second, "shell="));
  ASSERT_GT(shell, 0);
  // All zeros means the shell ignores no signals.
  ASSERT_TRUE(read_until(*second, "SigIgn:0000000000000000"));

  // Of terminals it holds only its own subordinate side (what this test
  // itself inherited, it may hold too); it leads its own session, whose
  // controlling terminal that side is.
  std::set<std::string> terminals;
  // Only pseudo-terminal descriptors count: exactly one, and that one is a subordinate side, not
  // /dev/ptmx.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(shell) + "/fd")) {
    std::string target = std::filesystem::read_symlink(fd.path());
    if (target.starts_with("/dev/pts") || target == "/dev/ptmx") terminals.insert(target);
  }
  ASSERT_EQ(terminals.size(), 1u) << ::testing::PrintToString(terminals);
  EXPECT_NE(*terminals.begin(), "/dev/ptmx");
  std::string stat = testing::read_file("/proc/" + std::to_string(shell) + "/stat");
  // The command name in stat can hold spaces and parentheses, so fields are parsed after the last
  // ')'; the +2 skips ") ". The fields that follow are state, parent, process group, session and
  // tty number.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long parent, group, session, tty;
  fields >> state >> parent >> group >> session >> tty;
  // The session id equal to the shell's pid makes the shell the session leader, and its tty number
  // matches the device of the pseudo-terminal it holds.
  EXPECT_EQ(session, shell);
  struct stat pts {};
  ASSERT_EQ(::stat(terminals.begin()->c_str(), &pts), 0);
  EXPECT_EQ(static_cast<dev_t>(tty), pts.st_rdev);

  // Opening terminals gave this process no controlling terminal.
  auto tty_of = [](const std::string& stat) {
    std::istringstream f(stat.substr(stat.rfind(')') + 2));
    std::string s;
    long p, g, ses, t;
    f >> s >> p >> g >> ses >> t;
    return t;
  };
  EXPECT_EQ(tty_of(testing::read_file("/proc/self/stat")), tty_of(before));
}

TEST_F(Terminals, OnlyAnIdleTerminalForCommandsOfTheSameActorIsReserved) {
  // Only `mine` is both plain and opened by "agent"; `other` has another actor, and `ordinary` is
  // not plain.
  auto mine = open({.by = "agent", .name = "Ostrel's commands", .plain = true});
  auto other = open({.by = "person", .plain = true});
  auto ordinary = open({.by = "agent"});
  ASSERT_TRUE(mine && other && ordinary);
  EXPECT_EQ(title(*mine), "Ostrel's commands");
  auto reserved = surfaces->reserve_for("agent");
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->id(), mine->id());
  // Reserving marks the terminal running, which makes a second reservation fail.
  EXPECT_TRUE(mine->shared()->running);
  EXPECT_FALSE(surfaces->reserve_for("agent")) << "a reserved terminal is running";
  EXPECT_FALSE(surfaces->reserve_for("nobody"));
}

TEST_F(Terminals, ControlGoesToTheOpenerOrToAnyoneWithoutOne) {
  Shared state;
  // A state with no controller lets any actor control it.
  EXPECT_TRUE(state.controls("anyone"));
  state.controller = "agent";
  EXPECT_TRUE(state.controls("agent"));
  auto refused = state.controls("person");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "someone else controls this terminal now: read it, and wait until they hand it back");
}

TEST(TerminalIds, SpellTheClockAndTheCounterAndNeverRepeatATakenOne) {
  // The clock is spelled in hex and followed by the counter. A clock beyond 0xFFFFFFFFFF does not
  // lengthen the id: here it is spelled 5, giving "t50".
  EXPECT_EQ(terminal_id(0x1234abcd, 3), "t1234abcd3");
  EXPECT_EQ(terminal_id(0xFFFFFFFFFFull + 5, 0), "t50");
  // (0x1, 23) and (0x12, 3) spell the same id: the counter moves on.
  std::atomic<uint64_t> counter{3};
  std::set<std::string> taken = {"t123"};
  // Clock 0x12 with counter 3 spells "t123", which is taken, so the counter moves to 4 and gives
  // "t124". The counter is left at 5, past the number used.
  EXPECT_EQ(free_id(0x12, counter, [&](const std::string& id) { return taken.contains(id); }), "t124");
  EXPECT_EQ(counter, 5u);
}

TEST(OpenRequests, ReadTheirKeysLikeTheJsonReader) {
  auto full = Open::from(Json{{"cwd", "~"}, {"command", "ls"}, {"cols", 80}, {"rows", 24}, {"by", "person"},
                              {"name", "ignored"}, {"other", 1}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->cwd, "~");
  EXPECT_EQ(full->command, "ls");
  EXPECT_EQ(full->cols, 80);
  EXPECT_EQ(full->rows, 24);
  EXPECT_EQ(full->by, "person");
  EXPECT_FALSE(full->name);
  EXPECT_FALSE(full->plain);
  EXPECT_TRUE(Open::from(Json::object()));

  struct Bad {
    Json value;
    std::string message;
  };
  // 70000 is above 65535, the largest u16; a string for a size, a number for cwd, or a non-object
  // are each refused with their own message.
  for (const Bad& bad : {Bad{{{"cols", 70000}}, "invalid value: integer `70000`, expected u16"},
                         Bad{{{"rows", "5"}}, "invalid type: string \"5\", expected u16"},
                         Bad{{{"cwd", 5}}, "invalid type: integer `5`, expected a string"},
                         Bad{Json("x"), "invalid type: string \"x\", expected struct Open"}}) {
    auto read = Open::from(bad.value);
    ASSERT_FALSE(read) << bad.value;
    EXPECT_EQ(read.error().message(), bad.message) << bad.value;
  }
}

}  // namespace
}  // namespace tillerd::surfaces
