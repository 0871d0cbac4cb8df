// The supervision of `tillerd connect` on a virtual clock: a stand-in
// tillerd script beside a link file in a folder of its own, real processes
// and pipes, and delays that pass only when the test moves the clock on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "background/background.hpp"
#include "background/login_environment.hpp"
#include "background/report_lines.hpp"
#include "support/temp.hpp"
#include "support/virtual_loop.hpp"

namespace helper::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct RecordingDesk final : Desk {
  Look look;
  Menu menu;
  std::vector<std::string> opened;
  bool terminated = false;

  void show(const Look& l, const Menu& m) override {
    look = l;
    menu = m;
  }
  void open_address(const std::string& address) override { opened.push_back(address); }
  void open_ostrel() override { opened.push_back("the desktop app"); }
  void terminate() override { terminated = true; }
};

// A state report as the daemon writes it.
std::string state_line(const std::string& state, const std::string& organization = "\"org-1\"") {
  return "{\"computer\":\"computer-1\",\"organization\":" + organization +
         ",\"server\":\"https://ostrel.example\",\"state\":\"" + state + "\"}";
}

class Supervision : public ::testing::Test {
 protected:
  Supervision() {
    std::string name = temp_template("tiller-background");
    folder_ = ::mkdtemp(name.data());
    places_ = {folder_ + "/tillerd", folder_ + "/computer.json"};
    std::ofstream(places_.link_file) << "{}";
  }
  ~Supervision() override { fs::remove_all(folder_); }

  // The stand-in daemon: a shell script that runs `body`.
  void daemon(const std::string& body, const std::string& shell = "/bin/sh") {
    std::string temporary = places_.tillerd + ".new";
    std::ofstream(temporary) << "#!" << shell << "\n" << body << "\n";
    ::chmod(temporary.c_str(), 0755);
    fs::rename(temporary, places_.tillerd);
  }

  Background& start() {
    background_.emplace(loop, desk, places_, [this] { return login; });
    background_->start();
    return *background_;
  }

  // Waits for the daemon of now to have ended.
  void ended() { ASSERT_TRUE(loop.until([&] { return !background_->running(); })) << "the daemon runs on"; }
  void state_is(const std::string& state) {
    ASSERT_TRUE(loop.until([&] { return background_->state() == state; })) << "state " << background_->state();
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& item : desk.menu) out.push_back(item.separator ? "---" : item.title);
    return out;
  }

  std::string folder_;
  Places places_;
  VirtualLoop loop;
  RecordingDesk desk;
  Environment login = {{"SHELL", "/bin/sh"}};
  std::optional<Background> background_;
};

TEST_F(Supervision, ReportLinesAreHeardWholeAndInOrder) {
  struct Case {
    std::string name;
    std::string script;  // what the daemon does before it waits
    std::string state;
    std::vector<std::string> terminals;
  };
  std::string list = R"({"surfaces":[{"id":"t1","title":"build"}]})";
  std::vector<Case> cases = {
      {"a line split over two writes", "printf '%s' '" + state_line("online").substr(0, 20) + "'; sleep 0.2; printf '%s\\n' '" +
           state_line("online").substr(20) + "'",
       "online", {}},
      {"two lines in one write", "printf '%s\\n%s\\n' '" + list + "' '" + state_line("online") + "'", "online", {"build"}},
      {"a later report wins", "printf '%s\\n%s\\n' '" + state_line("online") + "' '" + state_line("offline") + "'",
       "offline", {}},
      {"lines that are no JSON object are ignored",
       "printf '%s\\n[1]\\nnot json\\n\"online\"\\n{\"state\":3}\\n' '" + state_line("online") + "'", "online", {}},
      {"a list with something else in it is ignored",
       "printf '%s\\n%s\\n' '" + list + "' '{\"surfaces\":[{\"id\":\"t2\"},7]}'; printf '%s\\n' '" +
           state_line("online") + "'",
       "online", {"build"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon(c.script + "; exec sleep 600");
    auto& background = start();
    state_is(c.state);
    std::vector<std::string> shown;
    for (const auto& item : background.fill()) {
      if (item.action == Action::openTerminal) shown.push_back(item.title);
    }
    EXPECT_EQ(shown, c.terminals);
    background_.reset();
  }
}

// Each launch reads its own lines: the start of a line that a daemon left
// unfinished when it ended never joins the next daemon's output.
TEST_F(Supervision, WhatADaemonLeavesAfterItsLastLineIsNeverHeard) {
  daemon(R"(printf '%s' '{"state":"onl'; exit 1)");
  auto& background = start();
  ended();
  daemon(R"(printf '%s\n%s\n' 'ine"}' '{"surfaces":[{"id":"t9","title":"marker"}]}'; exec sleep 600)");
  loop.advance(seconds(1));
  ASSERT_TRUE(loop.until([&] { return titles().size() > 5 && titles().at(3) == "marker"; }));
  EXPECT_EQ(background.state(), "connecting");
}

// A line of up to 1 MiB is a report; a longer one is dropped, whole, and
// the lines after it are heard.
TEST_F(Supervision, ALineLongerThanTheBoundIsDropped) {
  // A state report padded with blanks inside its braces to `length` bytes.
  auto padded = [](const std::string& state, size_t length) {
    std::string head = R"(printf '%s' '{"state":")" + state + R"("'; )";
    size_t blanks = length - (std::string(R"({"state":"")") + state + "\"}").size() + 1;
    return head + "head -c " + std::to_string(blanks) + " /dev/zero | tr '\\0' ' '; printf '}\\n'; ";
  };
  daemon(padded("online", ReportLines::longest) + padded("offline", ReportLines::longest + 1) +
         R"(printf '%s\n' '{"surfaces":[{"id":"t9","title":"marker"}]}'; exec sleep 600)");
  auto& background = start();
  ASSERT_TRUE(loop.until([&] { return titles().size() > 5 && titles().at(3) == "marker"; }));
  EXPECT_EQ(background.state(), "online");
}

TEST_F(Supervision, TheDaemonGetsItsArgumentsAndEnvironment) {
  login = {{"SHELL", "/bin/login-shell"}, {"PATH", "/login/bin:/usr/bin:/bin"}};
  daemon("{ printf '%s|' \"$@\" \"$TILLERD_REPORT\" \"$SHELL\" \"$PATH\"; } > '" + folder_ + "/seen'; exec sleep 600");
  start();
  ASSERT_TRUE(loop.until([&] { return fs::exists(folder_ + "/seen") && fs::file_size(folder_ + "/seen") > 0; }));
  std::stringstream seen;
  seen << std::ifstream(folder_ + "/seen").rdbuf();
  EXPECT_EQ(seen.str(), "connect|1|/bin/login-shell|/login/bin:/usr/bin:/bin|");
}

TEST_F(Supervision, RestartsBackOffAndComeBackToOneSecond) {
  daemon("exit 3");
  auto& background = start();
  for (int delay : {1, 2, 4, 8, 16, 32, 60, 60}) {
    ended();
    EXPECT_EQ(background.state(), "offline");
    ASSERT_EQ(loop.pending(), std::vector<milliseconds>{seconds(delay)});
    loop.advance(seconds(delay));
    EXPECT_TRUE(background.running()) << "restarted after " << delay << " s";
  }
  ended();

  // A report of "online" starts the delays again from one second.
  daemon("printf '%s\\n' '" + state_line("online") + "'; exit 1");
  loop.advance(seconds(60));
  ended();
  EXPECT_EQ(loop.pending(), std::vector<milliseconds>{seconds(1)});
  daemon("exit 3");
  loop.advance(seconds(1));
  ended();
  EXPECT_EQ(loop.pending(), std::vector<milliseconds>{seconds(2)});
  loop.advance(seconds(2));
  ended();
  EXPECT_EQ(background.wait(), 8);

  // So does Resume, which launches at once.
  background.pause();
  EXPECT_EQ(background.state(), "paused");
  background.resume();
  EXPECT_TRUE(background.running());
  ended();
  EXPECT_EQ(loop.pending().front(), seconds(1));
}

TEST_F(Supervision, AnUnlinkedDaemonIsRestartedWithItsStateKept) {
  daemon("printf '%s\\n%s\\n%s\\n' '" + state_line("connecting") + "' '" + state_line("offline") + "' '" +
         state_line("unlinked") + "'; exit 1");
  auto& background = start();
  ended();
  EXPECT_EQ(background.state(), "unlinked");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Ostrel Computer: Unlinked from Ostrel", "Link This Mac in Ostrel…",
                                                "---", "Open Ostrel", "Pause", "---", "Quit Ostrel Computer"}));
  EXPECT_EQ(loop.pending(), std::vector<milliseconds>{seconds(1)});
  loop.advance(seconds(1));
  ended();
  EXPECT_EQ(background.state(), "unlinked");
  EXPECT_EQ(loop.pending(), std::vector<milliseconds>{seconds(2)});
}

TEST_F(Supervision, WithoutALinkFileItLooksAgainEveryTenSeconds) {
  fs::remove(places_.link_file);
  daemon("exec sleep 600");
  auto& background = start();
  EXPECT_EQ(background.state(), "notLinked");
  EXPECT_EQ(titles().at(0), "Ostrel Computer: Not linked yet");
  EXPECT_EQ(titles().at(1), "Link This Mac in Ostrel…");
  loop.advance(seconds(9));
  EXPECT_EQ(loop.pending(), std::vector<milliseconds>{seconds(1)});
  loop.advance(seconds(1));
  EXPECT_EQ(background.state(), "notLinked");
  std::ofstream(places_.link_file) << "{}";
  loop.advance(seconds(10));
  EXPECT_TRUE(background.running());
  EXPECT_EQ(background.state(), "connecting");
  EXPECT_EQ(titles().at(0), "Ostrel Computer: Connecting…");
}

TEST_F(Supervision, AMissingDaemonWaitsForResume) {
  for (std::string how : {"absent", "not executable", "a folder"}) {
    SCOPED_TRACE(how);
    fs::remove_all(places_.tillerd);
    if (how == "not executable") std::ofstream(places_.tillerd) << "#!/bin/sh\n";
    if (how == "a folder") fs::create_directory(places_.tillerd);
    auto& background = start();
    EXPECT_EQ(background.state(), "missing");
    EXPECT_EQ(titles().at(0), "Ostrel Computer: tillerd is missing");
    EXPECT_TRUE(loop.pending().empty()) << "no retry";
    fs::remove_all(places_.tillerd);
    daemon("exec sleep 600");
    background.pause();
    background.resume();
    EXPECT_TRUE(background.running());
    background_.reset();
  }
}

TEST_F(Supervision, TheLookAndMenuTextOfEachState) {
  struct Case {
    std::string state;
    std::string text;
    std::string symbol;
    bool dimmed;
    bool link_item;
  };
  std::vector<Case> cases = {
      {"connecting", "Connecting…", "terminal.fill", true, false},
      {"online", "Online", "terminal", false, false},
      {"offline", "Offline, trying again", "terminal.fill", true, false},
      {"unlinked", "Unlinked from Ostrel", "terminal.fill", true, true},
      {"somethingNew", "tillerd is missing", "terminal.fill", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    daemon("printf '%s\\n' '" + state_line(c.state) + "'; exec sleep 600");
    start();
    state_is(c.state);
    EXPECT_EQ(desk.look, (Look{c.symbol, "Ostrel Computer", "", c.dimmed, "Ostrel Computer: " + c.text}));
    EXPECT_EQ(desk.menu.at(0), MenuItem::label("Ostrel Computer: " + c.text));
    EXPECT_EQ(desk.menu.at(1) == MenuItem::doing("Link This Mac in Ostrel…", Action::openOstrel), c.link_item);
    background_.reset();
  }
}

TEST_F(Supervision, TerminalItemsAndTheirPages) {
  std::string list =
      R"({"surfaces":[)"
      R"({"id":"t1","title":"build","status":{"state":"blocked","kind":"permission","message":"Allow rm?"}},)"
      R"({"id":"t2","title":"","status":{"state":"blocked"}},)"
      R"({"id":"t3","title":"tests","status":{"state":"working","message":"Running 12 tests"}},)"
      R"({"title":"no id","status":null}]})";
  daemon("printf '%s\\n%s\\n' '" + state_line("online") + "' '" + list + "'; exec sleep 600");
  auto& background = start();
  ASSERT_TRUE(loop.until([&] { return background.needsYou() == 2; }));
  EXPECT_EQ(desk.look.title, " 2");
  EXPECT_EQ(desk.look.tooltip, "Ostrel Computer: Online\n2 terminals need you");

  MenuItem build = MenuItem::doing("build", Action::openTerminal);
  build.represented = "t1";
  build.image = Symbol{"exclamationmark.circle.fill", "Needs you"};
  build.tooltip = "Allow rm?";
  build.subtitle = "Allow rm?";
  MenuItem untitled = MenuItem::doing("Terminal", Action::openTerminal);
  untitled.represented = "t2";
  untitled.image = Symbol{"exclamationmark.circle.fill", "Needs you"};
  untitled.tooltip = "Needs you";
  untitled.subtitle = "Needs you";
  MenuItem tests = MenuItem::doing("tests", Action::openTerminal);
  tests.represented = "t3";
  tests.subtitle = "Running 12 tests";
  MenuItem no_id = MenuItem::doing("no id", Action::openTerminal);
  EXPECT_EQ(desk.menu, (Menu{MenuItem::label("Ostrel Computer: Online"), MenuItem::line(),
                             MenuItem::label("Terminals"), build, untitled, tests, no_id, MenuItem::line(),
                             MenuItem::doing("Open Ostrel", Action::openOstrel),
                             MenuItem::doing("Pause", Action::pause), MenuItem::line(),
                             MenuItem::doing("Quit Ostrel Computer", Action::quit)}));

  background.act(build);
  background.act(no_id);
  EXPECT_EQ(desk.opened, (std::vector<std::string>{
                             "https://ostrel.example/organizations/org-1/settings/computers/computer-1/terminals/t1",
                             "the desktop app"}));
}

TEST_F(Supervision, TheAddressComesFromTheLastStateReport) {
  struct Case {
    std::string report;
    std::string opened;
  };
  std::vector<Case> cases = {
      {state_line("online", "null"), "https://ostrel.example"},
      {R"({"computer":"computer-1","server":"https://ostrel.example","state":"online"})", "https://ostrel.example"},
      {R"({"computer":"computer-1","organization":"org-1","state":"online"})", "the desktop app"},
      {R"({"organization":"org-1","server":"https://ostrel.example","state":"online"})", "the desktop app"},
      {R"({"computer":"c","organization":"o","server":"file:///etc","state":"online"})", "nothing"},
      {R"({"computer":"c d","organization":"o","server":"https://ostrel.example","state":"online"})", "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    daemon("printf '%s\\n' '" + c.report + "'; exec sleep 600");
    auto& background = start();
    state_is("online");
    desk.opened.clear();
    background.openTerminal("t1");
    EXPECT_EQ(desk.opened.empty() ? "nothing" : desk.opened.at(0), c.opened);
    background_.reset();
  }
}

TEST_F(Supervision, PauseWhileTheDaemonRuns) {
  daemon("printf '%s\\n%s\\n' '" + state_line("online") +
         R"(' '{"surfaces":[{"id":"t1","title":"build"}]}'; exec sleep 600)");
  auto& background = start();
  ASSERT_TRUE(loop.until([&] { return background.state() == "online" && titles().size() > 6; }));
  background.pause();
  EXPECT_EQ(titles().at(0), "Ostrel Computer: Online") << "until the daemon has ended";
  EXPECT_EQ(titles().at(6), "Resume");
  ended();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Ostrel Computer: Paused", "---", "Terminals", "build", "---",
                                                "Open Ostrel", "Resume", "---", "Quit Ostrel Computer"}));
  EXPECT_EQ(desk.look.symbol, "pause.circle");
  loop.advance(seconds(120));
  EXPECT_FALSE(background.running()) << "no restart while paused";

  background.resume();
  EXPECT_TRUE(background.running());
  EXPECT_EQ(background.state(), "connecting");
  EXPECT_EQ(background.wait(), 1);
  EXPECT_EQ(titles().at(titles().size() - 3), "Pause");
}

TEST_F(Supervision, QuitEndsTheAppOnceTheDaemonHasEnded) {
  struct Case {
    std::string name;
    std::string script;
    std::string shell;
  };
  std::vector<Case> cases = {
      {"a daemon that ends when asked", "exec sleep 600", "/bin/sh"},
      {"a daemon that ignores SIGTERM", "trap '' TERM; : > '" + folder_ + "/trapped'; while :; do sleep 0.1; done",
       "/bin/bash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon(c.script, c.shell);
    auto& background = start();
    ASSERT_TRUE(background.running());
    if (c.shell == "/bin/bash") {
      ASSERT_TRUE(loop.until([&] { return fs::exists(folder_ + "/trapped"); }));
    }
    background.quit();
    bool ends_by_itself = loop.until([&] { return !background.running(); }, 2s);
    EXPECT_EQ(ends_by_itself, c.shell == "/bin/sh");
    EXPECT_EQ(desk.terminated, ends_by_itself) << "the app ends only with the daemon";
    loop.advance(Background::grace);
    ended();
    EXPECT_TRUE(desk.terminated);
    background_.reset();
    desk.terminated = false;
  }
}

TEST_F(Supervision, PauseEndsADaemonThatIgnoresSigterm) {
  daemon("trap '' TERM; : > '" + folder_ + "/trapped'; while :; do sleep 0.1; done", "/bin/bash");
  auto& background = start();
  ASSERT_TRUE(loop.until([&] { return fs::exists(folder_ + "/trapped"); }));
  background.pause();
  loop.advance(Background::grace - seconds(1));
  EXPECT_TRUE(background.running());
  loop.advance(seconds(1));
  ended();
  EXPECT_EQ(background.state(), "paused");
}

TEST_F(Supervision, QuitWithoutADaemonEndsAtOnce) {
  fs::remove(places_.link_file);
  auto& background = start();
  background.quit();
  EXPECT_TRUE(desk.terminated);
}

TEST(LoginEnvironment, TheShellAndThePathItPrints) {
  std::string name = temp_template("tiller-login");
  std::string folder = ::mkdtemp(name.data());
  auto shell = [&](const std::string& file, const std::string& body) {
    std::string path = folder + "/" + file;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  // A login shell runs its profile, then the command it is given as "$3".
  std::string prints = shell("prints", "PATH=/from/profile:/usr/bin; export PATH; eval \"$3\"");
  std::string silent = shell("silent", "exit 0");
  std::string hangs = shell("hangs", "sleep 600");
  struct Case {
    std::string shell;
    std::map<std::string, std::string> expected;
  };
  std::vector<Case> cases = {
      {prints, {{"SHELL", prints}, {"PATH", "/from/profile:/usr/bin"}}},
      {silent, {{"SHELL", silent}}},
      {hangs, {{"SHELL", hangs}}},
      {folder + "/absent", {{"SHELL", folder + "/absent"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(login_environment_of(c.shell, 500ms), c.expected) << c.shell;
  fs::remove_all(folder);
}

}  // namespace
}  // namespace helper::testing
