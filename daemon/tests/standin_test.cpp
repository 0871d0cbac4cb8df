// The try-out as a person runs it: the real tiller-standin with --link and
// the real tillerd, lines typed to its standard input and Ctrl-D (the end of
// that input) at the close.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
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
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (!stat || close == std::string::npos) return std::nullopt;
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

bool wait_reaped(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + long_wait;
  while (proc(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The stand-in with --link, in a folder that is the home and temporary
// folder of it and of the tillerd it starts; ready once tillerd has said hello.
class TryOut {
 public:
  TryOut()
      : process_({"--link", TILLERD_BINARY},
                 {{"HOME", folder_.path()},
                  {"TMPDIR", folder_.path()},
                  {"SHELL", "/bin/bash"},
                  {"TILLERD_CONFIG", std::nullopt},
                  {"TILLERD_LOG_STYLE", "never"},
                  {"TILLERD_LOG", std::nullopt},
                  {"TILLERD_REPORT", std::nullopt},
                  {"TILLERD_TEST_TIME_SCALE", std::nullopt}},
                 TILLER_STANDIN_BINARY, true) {
    try {
      start();
    } catch (...) {
      end();
      throw;
    }
  }
  ~TryOut() { end(); }

  DaemonProcess& process() { return process_; }
  pid_t tillerd() const { return tillerd_; }
  const std::string& config() const { return config_; }
  std::string holder_socket() const {
    return folder_ / ("ostrel-" + tillerd::user_name()) + "/" + tillerd::held::socket_name(config_);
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
    // The configuration's folder is named first, before tillerd starts, so
    // that it is removed whatever happens next.
    std::smatch found;
    const std::regex named("tillerd keeps its configuration in (\\S+)\n");
    if (!process_.wait_until([&](const std::string& out, const std::string&) { return std::regex_search(out, named); },
                             long_wait)) {
      throw std::runtime_error("the stand-in named no configuration:\n" + process_.out() + process_.err());
    }
    std::string out = process_.out();
    std::regex_search(out, found, named);
    config_ = found[1];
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
    auto children = children_of(process_.pid());
    if (children.size() != 1) throw std::runtime_error("the stand-in should have one child, tillerd");
    tillerd_ = children[0];
  }

  // Whatever the test did or failed to do: the stand-in, tillerd and the
  // holder end, and the stand-in's folder (the configuration, with its
  // token) goes; it is made outside this test's own folder. The stand-in
  // is let end as Ctrl-D ends it first, and only then made to.
  void end() {
    std::vector<pid_t> tillerds = tillerd_ ? std::vector<pid_t>{tillerd_} : children_of(process_.pid());
    process_.end_input();
    if (!process_.wait_exit(std::chrono::seconds(30))) process_.signal(SIGKILL);
    for (pid_t pid : tillerds) {
      if (auto left = proc(pid); left && left->state != 'Z') ::kill(pid, SIGKILL);
    }
    if (!config_.empty()) support::stop_holder(holder_socket());
    // Whatever else they started (the hidden shell's background jobs) has
    // this test's folder as its home.
    support::end_all_with("HOME=" + folder_.path(), long_wait);
    if (config_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(config_).parent_path(), ignored);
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
TEST(StandIn, ReapsTillerdWhenItEnds) {
  TryOut tryout;
  EXPECT_TRUE(tryout.answers("close 4401 bye", "tillerd ended with status 1")) << tryout.process().out();
  EXPECT_TRUE(wait_reaped(tryout.tillerd()));
  EXPECT_FALSE(tryout.process().wait_exit(std::chrono::milliseconds(0)));
  EXPECT_TRUE(tryout.answers("ping", "no computer is connected yet")) << tryout.process().out();
  tryout.process().end_input();
  EXPECT_EQ(tryout.process().wait_exit(long_wait), 0) << tryout.process().out();
}

}  // namespace
