// The try-out as a person runs it: the real tiller-standin with --link and
// the real tillerd, lines typed to its standard input and Ctrl-D (the end of
// that input) at the close.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.hpp"
#include "held/held.hpp"
#include "holder_peer.hpp"
#include "json.hpp"
#include "linked_daemon.hpp"
#include "own_folder.hpp"
#include "processes.hpp"
#include "temp_folder.hpp"

namespace {

using support::DaemonProcess;
using support::long_wait;
using tillerd::Json;

// The parent and the state letter of a process, from /proc; nothing once it has been reaped.
struct Proc {
  pid_t parent = 0;
  char state = '?';
};
std::optional<Proc> proc(pid_t pid) {
  std::string all = support::read_proc("/proc/" + std::to_string(pid) + "/stat");
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return std::nullopt;
  Proc out;
  std::istringstream rest(all.substr(close + 2));
  rest >> out.state >> out.parent;
  return out;
}

// The children of `parent` still in the process table (zombies included).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (auto p = proc(pid); p && p->parent == parent) out.push_back(pid);
  }
  return out;
}

size_t count(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}

// The living processes whose TMPDIR is `folder` or lies in it.
std::vector<pid_t> in_folder(const std::string& folder) {
  std::vector<pid_t> out;
  const std::string entry = "TMPDIR=" + folder;
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environment = support::read_proc(process.path() / "environ");
    for (size_t at = environment.find(entry); at != std::string::npos; at = environment.find(entry, at + 1)) {
      size_t after = at + entry.size();
      bool whole = (at == 0 || environment[at - 1] == '\0') &&
                   (after == environment.size() || environment[after] == '\0' || environment[after] == '/');
      if (whole) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

bool wait_reaped(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + long_wait;
  while (proc(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The stand-in with --link, in a folder that is its home and temporary
// folder; ready once tillerd has said hello. Its throw-away folder (the
// configuration's) lies in there, and is tillerd's temporary folder too.
// It runs as from a terminal that was opened from a desktop entry, with
// GIO's mark of that in its environment, which the try-out's own programs
// must not carry on.
class TryOut {
 public:
  TryOut()
      : process_({"--link", TILLERD_BINARY},
                 {{"HOME", folder_.path()},
                  {"TMPDIR", folder_.path()},
                  {"SHELL", "/bin/bash"},
                  {"GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/debian-xterm.desktop"},
                  {"GIO_LAUNCHED_DESKTOP_FILE_PID", std::to_string(::getpid())},
                  {"TILLERD_CONFIG", std::nullopt},
                  {"TILLERD_LOG_STYLE", "never"},
                  {"TILLERD_LOG", std::nullopt},
                  {"TILLERD_REPORT", std::nullopt},
                  {"TILLERD_TEST_TIME_SCALE", std::nullopt}},
                 TILLER_STANDIN_BINARY, true) {
    try {
      start();
    } catch (...) {
      end();  // the destructor does not run for an object never made
      throw;
    }
  }
  ~TryOut() { end(); }

  DaemonProcess& process() { return process_; }
  pid_t tillerd() const { return tillerd_; }
  const std::string& config() const { return config_; }
  // The try-out's throw-away folder, and the temporary folder tillerd has in it.
  std::string folder() const { return std::filesystem::path(config_).parent_path(); }
  std::string temporary() const { return folder() + "/tmp"; }
  std::string holder_socket() const {
    return temporary() + "/ostrel-" + tillerd::user_name() + "/" + tillerd::held::socket_name(config_);
  }

  // Types a line and waits until the output holds `text` once more than it did before.
  bool answers(const std::string& line, const std::string& text) {
    size_t before = count(process_.out(), text);
    process_.type(line);
    return process_.wait_until([&](const std::string& out, const std::string&) { return count(out, text) > before; },
                               long_wait);
  }

 private:
  void start() {
    if (!process_.wait_out("<- {\"jsonrpc\":\"2.0\",\"method\":\"computer/hello\"", long_wait)) {
      throw std::runtime_error("tillerd never said hello:\n" + process_.out() + process_.err());
    }
    // Ready once the terminal list that follows the hello is in too: a close
    // typed while a message is still arriving is, now and then, never sent
    // by the stand-in's WebSocket layer (Beast's close waits on the read in
    // progress and is not resumed), which is the stand-in's fault, not
    // tillerd's.
    if (!process_.wait_out("<- {\"jsonrpc\":\"2.0\",\"method\":\"surfaces/changed\"", long_wait)) {
      throw std::runtime_error("tillerd never listed its terminals:\n" + process_.out() + process_.err());
    }
    std::smatch found;
    std::string out = process_.out();
    if (!std::regex_search(out, found, std::regex("tillerd keeps its configuration in (\\S+)"))) {
      throw std::runtime_error("the stand-in named no configuration:\n" + out);
    }
    config_ = found[1];
    auto children = children_of(process_.pid());
    if (children.size() != 1) throw std::runtime_error("the stand-in should have one child, tillerd");
    tillerd_ = children[0];
  }
  // Whatever a failed test left of the try-out: the stand-in, then every
  // process whose temporary folder lies in the test's folder (tillerd, the
  // holder, the shells and their jobs all have it).
  void end() {
    process_.signal(SIGKILL);
    if (!config_.empty()) support::stop_holder(holder_socket());
    for (int round = 0; round < 2; ++round) {
      for (pid_t left : in_folder(folder_.path())) ::kill(left, SIGKILL);
    }
  }

  support::TempFolder folder_;
  DaemonProcess process_;
  std::string config_;
  pid_t tillerd_ = 0;
};

TEST(StandIn, RefusesBadOptionsBeforeStartingAnything) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::string port_range = "--port takes a port number from 0 to 65535, not ";
  const std::string last_usage_line = "ARGUMENTS is a JSON object, such as {\"command\":\"ls\"}.\n";
  for (const auto& c : {Case{{"--port", "abc"}, port_range + "abc"},
                        Case{{"--port", "99999"}, port_range + "99999"},
                        Case{{"--port", "-1"}, port_range + "-1"},
                        Case{{"--port", "80x"}, port_range + "80x"},
                        Case{{"--port"}, "--port needs a value"},
                        Case{{"--code", "X", "--link"}, "--link needs a value"},
                        Case{{"--bogus"}, "unknown option --bogus"},
                        Case{{"--helper", "OstrelComputer"}, "--helper goes with --link"}}) {
    SCOPED_TRACE(c.error);
    DaemonProcess standin(c.arguments, {}, TILLER_STANDIN_BINARY, true);
    EXPECT_EQ(standin.wait_exit(long_wait), 2);
    // Its output is read apart from its end: wait for the usage's last line.
    EXPECT_TRUE(standin.wait_err(last_usage_line, long_wait)) << standin.err();
    EXPECT_TRUE(standin.err().starts_with("tiller-standin: " + c.error + "\nUsage: tiller-standin")) << standin.err();
    EXPECT_EQ(standin.out(), "");
  }
  DaemonProcess help({"--help"}, {}, TILLER_STANDIN_BINARY, true);
  EXPECT_EQ(help.wait_exit(long_wait), 0);
  EXPECT_TRUE(help.wait_out(last_usage_line, long_wait)) << help.out();
  EXPECT_TRUE(help.out().starts_with("Usage: tiller-standin")) << help.out();
}

// Every line it cannot use gets a line saying why, and the stand-in goes on;
// `call` calls as the agent, so bash runs in the agent's own terminal, and
// `hidden` calls without an actor, so bash runs in the hidden shell.
TEST(StandIn, AnswersEveryLineAndCallsAsTheAgent) {
  std::optional<TryOut> tryout(std::in_place);
  const std::string close_codes = "close takes a close code (1000 to 1003, 1007 to 1014, or 3000 to 4999), not ";
  struct Case {
    std::string line;
    std::string said;
  };
  for (const auto& c : {Case{"close abc", close_codes + "abc"},
                        Case{"close 99999", close_codes + "99999"},
                        Case{"close 1005", close_codes + "1005"},
                        Case{"close -1 x", close_codes + "-1"},
                        Case{"call", "call needs a tool name"},
                        Case{"hidden", "hidden needs a tool name"},
                        Case{"call bash {oops", "those arguments are no JSON: "},
                        Case{"nonsense", "not a short form and no JSON"}}) {
    EXPECT_TRUE(tryout->answers(c.line, c.said)) << c.line << ":\n" << tryout->process().out();
  }
  EXPECT_TRUE(tryout->answers("ping", R"("result":{}})"));

  EXPECT_TRUE(tryout->answers(R"(call bash {"command":"tty"})", R"(\"output\":\"/dev/pts/)"))
      << tryout->process().out();
  EXPECT_NE(tryout->process().out().find(R"("_meta":{"actor":"agent"})"), std::string::npos);
  EXPECT_TRUE(tryout->answers(R"(hidden bash {"command":"tty"})", R"(not a tty)")) << tryout->process().out();
  EXPECT_FALSE(tryout->process().wait_exit(std::chrono::milliseconds(0)));
  EXPECT_EQ(tryout->process().err().find("terminate called"), std::string::npos) << tryout->process().err();

  // The configuration holds a token: the try-out's folder goes with it.
  std::filesystem::path made = std::filesystem::path(tryout->config()).parent_path();
  tryout.reset();
  EXPECT_FALSE(std::filesystem::exists(made)) << made;
}

// Ctrl-D unlinks the throw-away computer: tillerd ends, and the holder and
// the shell of the agent's terminal with it; the temporary folder goes too.
// So also while tillerd is between connections.
class CtrlD : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(StandIn, CtrlD, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BetweenConnections" : "WhileConnected"; });

TEST_P(CtrlD, EndsEverythingTheTryOutStarted) {
  TryOut tryout;
  ASSERT_TRUE(tryout.answers(R"(call bash {"command":"echo $$"})", R"(\"output\":\")")) << tryout.process().out();
  std::smatch found;
  std::string out = tryout.process().out();
  ASSERT_TRUE(std::regex_search(out, found, std::regex(R"(\\"output\\":\\"(\d+)\\")"))) << out;
  pid_t shell = std::stoi(found[1]);
  pid_t holder = support::HolderPeer(tryout.holder_socket()).holder_pid();
  ASSERT_GT(holder, 0);

  if (GetParam()) tryout.process().type("close 1000 come back");
  tryout.process().end_input();
  EXPECT_EQ(tryout.process().wait_exit(long_wait), 0) << tryout.process().out() << tryout.process().err();
  EXPECT_TRUE(support::wait_gone(tryout.tillerd()));
  EXPECT_TRUE(support::wait_gone(holder));
  EXPECT_TRUE(support::wait_gone(shell));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tryout.config()).parent_path()));
}

// A tillerd that ends while the stand-in runs (here unlinked by `close
// 4401`) is reaped at once rather than left a zombie, and its end is told.
// The unlink holds as a service's does: the same computer is refused from
// then on (401 at the opening), so a new `tillerd connect` of it reports
// "unlinked" and ends, and what is typed for it says it was unlinked.
TEST(StandIn, UnlinksForGood) {
  TryOut tryout;
  EXPECT_TRUE(tryout.answers("close 4401 bye", "tillerd ended with status 1")) << tryout.process().out();
  EXPECT_TRUE(wait_reaped(tryout.tillerd()));
  EXPECT_FALSE(tryout.process().wait_exit(std::chrono::milliseconds(0)));
  for (const std::string line : {"ping", "call bash {\"command\":\"ls\"}", "close"}) {
    EXPECT_TRUE(tryout.answers(line, "the computer was unlinked")) << line << ":\n" << tryout.process().out();
  }

  DaemonProcess again({"connect"},
                      {{"TILLERD_CONFIG", tryout.config()},
                       {"TMPDIR", tryout.temporary()},
                       {"HOME", tryout.folder()},
                       {"TILLERD_REPORT", ""},
                       {"TILLERD_LOG_STYLE", "never"}});
  EXPECT_EQ(again.wait_exit(long_wait), 1) << again.out() << again.err();
  EXPECT_TRUE(again.wait_err("This computer was unlinked from Ostrel.", long_wait)) << again.err();
  EXPECT_NE(again.out().find(R"("state":"unlinked")"), std::string::npos) << again.out();
  EXPECT_EQ(again.out().find(R"("state":"online")"), std::string::npos) << again.out();

  tryout.process().end_input();
  EXPECT_EQ(tryout.process().wait_exit(long_wait), 0) << tryout.process().out();
}

// However the try-out ends (Ctrl-D, Ctrl-C, SIGTERM, its terminal gone), it
// ends everything that still names its folder, the hidden shell's
// background jobs too, and removes the folder; and nothing else: processes
// that name a folder whose name merely begins the same way live on, and so
// does an app opened for the person on the desktop, which inherited the
// folder as its TMPDIR but carries GIO's mark of a desktop entry.
struct Ending {
  const char* name;
  int signal;  // 0: the end of its input
  friend void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }
};
class EndOfTryOut : public ::testing::TestWithParam<Ending> {};
INSTANTIATE_TEST_SUITE_P(StandIn, EndOfTryOut,
                         ::testing::Values(Ending{"CtrlD", 0}, Ending{"CtrlC", SIGINT}, Ending{"Term", SIGTERM},
                                           Ending{"Hangup", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EndOfTryOut, LeavesNoProcessAndNoFile) {
  TryOut tryout;
  const std::string named = "TMPDIR=" + tryout.temporary();
  ASSERT_TRUE(tryout.answers(R"(hidden bash {"command":"sleep 500 &"})", R"("result")")) << tryout.process().out();
  ASSERT_TRUE(tryout.answers(R"x(call bash {"command":"sleep 501 & echo go$((1+1))"})x", "go2"))
      << tryout.process().out();
  pid_t holder = support::HolderPeer(tryout.holder_socket()).holder_pid();
  ASSERT_GT(holder, 0);
  // tillerd, the holder, the hidden shell's job, the terminal's shell and its
  // job at least (waited for: a process in the middle of its exec shows no environment).
  auto until = std::chrono::steady_clock::now() + long_wait;
  while (support::living_with(named).size() < 5 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(support::living_with(named).size(), 5u);
  DaemonProcess neighbour({"600"}, {{"TMPDIR", tryout.folder() + "x"}, {"OLD", tryout.folder() + ".old/tmp"}},
                          "/bin/sleep");
  DaemonProcess opened({"601"}, {{"TMPDIR", tryout.temporary()}, {"GIO_LAUNCHED_DESKTOP_FILE_PID", "1"}},
                       "/bin/sleep");

  if (GetParam().signal) {
    tryout.process().signal(GetParam().signal);
  } else {
    tryout.process().end_input();
  }
  int status = GetParam().signal ? 128 + GetParam().signal : 0;
  EXPECT_EQ(tryout.process().wait_exit(long_wait), status) << tryout.process().out() << tryout.process().err();
  // Ended before the stand-in ended, not later.
  EXPECT_EQ(support::living_with(named), std::vector<pid_t>{opened.pid()}) << tryout.process().out();
  EXPECT_FALSE(std::filesystem::exists(tryout.folder()));
  EXPECT_FALSE(neighbour.wait_exit(std::chrono::milliseconds(0)));
  EXPECT_FALSE(opened.wait_exit(std::chrono::milliseconds(0)));
}

}  // namespace
