// Shell integration in real shells: bash and zsh started as a terminal
// starts them, on a real pseudo-terminal, mark their prompts, the start of
// each command (zsh with its command line) and its end with the exit status
// and the folder.
//
// With TILLER_RECORD_FIXTURES set to a folder, each session's output is also
// written there (with its key) as a fixture for the recorded-session tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "binary.hpp"
#include "emulator/screen.hpp"
#include "integration/program.hpp"
#include "integration/scripts.hpp"
#include "integration/shell.hpp"
#include "process.hpp"
#include "surfaces/format.hpp"

namespace tillerd::integration {
namespace {

using namespace std::chrono_literals;

// A shell on a real pseudo-terminal, its output fed to an emulator and the marks parser.
class Session {
 public:
  // Opens a pseudo-terminal master, grants and unlocks it, and opens its subordinate end by name.
  // It then spawns the shell in a new session with that end as its three streams and its
  // controlling terminal. Setup failures are recorded with EXPECT and the constructor goes on. A
  // failed spawn leaves pid_ at -1, so the destructor neither signals nor reaps anything.
  Session(ShellStart start, const std::vector<std::string>& env, const std::string& cwd)
      : marks_(std::move(start.marks)) {
    // O_NOCTTY keeps the master from becoming the test process's controlling terminal, and
    // O_CLOEXEC keeps it out of the spawned shell.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    char name[128];
    EXPECT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    // 80 by 24 is also the size given to the emulator at the end, so the shell and the screen wrap
    // lines at the same column.
    struct winsize size {};
    size.ws_col = 80;
    size.ws_row = 24;
    ::ioctl(master_, TIOCSWINSZ, &size);
    // This end becomes the shell's standard input, output and error and its controlling terminal.
    // The parent's copy is closed once the shell holds it.
    int sub = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(sub, 0);

    // The shell's own program and arguments come first, in the order the shell start gives them.
    process::Spawn launch;
    launch.argv = {start.command.program};
    launch.argv.insert(launch.argv.end(), start.command.args.begin(), start.command.args.end());
    // The set helper removes every inherited entry with the same name before appending, so each
    // variable appears once and the last set wins. The order is: inherited environment, then the
    // test's env, then the shell start's variables. In the zsh test, the start's ZDOTDIR therefore
    // replaces the ZDOTDIR=own passed in env.
    std::vector<std::string> all = process::environment();
    auto set = [&](const std::string& name, const std::string& value) {
      std::erase_if(all, [&](const std::string& e) { return e.starts_with(name + "="); });
      all.push_back(name + "=" + value);
    };
    // Each entry is split at its first '=', so "A=b=c" gives name A and value "b=c".
    for (const auto& e : env) set(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    for (const auto& [name, value] : start.command.env) set(name, value);
    launch.env = all;
    launch.cwd = cwd;
    // A single descriptor serves as all three standard streams.
    launch.in = launch.out = launch.err = sub;
    launch.new_session = true;
    launch.controlling_terminal = sub;
    auto pid = process::spawn(launch);
    EXPECT_TRUE(pid) << pid.error().short_form();
    pid_ = pid ? *pid : -1;
    ::close(sub);
    // The emulator has the same 80 by 24 size as the terminal; every chunk read is fed to it.
    screen_ = std::move(*emulator::Screen::create(80, 24));
  }

  // Sends SIGHUP, as a terminal closing would, then keeps reading output for up to 10 seconds
  // while watching for the exit. Only after that does it send SIGKILL and reap. The master is
  // closed last.
  ~Session() {
    if (pid_ > 0) {
      ::kill(pid_, SIGHUP);
      if (!wait_exit(10s)) ::kill(pid_, SIGKILL);
      (void)process::wait(pid_);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Text goes to the master in a single write, and a short write fails the test. The tests end
  // each line with "\r", the byte a terminal's Enter key sends.
  void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

  // Reads output until `done` holds over the marks seen so far.
  bool until(const std::function<bool(const std::vector<Mark>&)>& done, std::chrono::seconds limit = 60s) {
    // A single deadline covers the whole wait, so the limit bounds the total time, not each read.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done(marks_seen_)) {
      // The remaining time, in whole milliseconds, becomes the next poll timeout; at zero or below
      // the wait has failed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // read_some returns true on a plain timeout, so the loop checks the deadline again. False
      // means the read ended, for example because the shell exited and the terminal closed.
      if (!read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Waits for the next prompt after `count` prompts seen.
  bool prompts(size_t count) {
    // Counts every Prompt mark seen so far, including those from earlier reads. prompts(3)
    // succeeds once three prompts in total have arrived.
    return until([&](const std::vector<Mark>& marks) {
      return static_cast<size_t>(std::count_if(marks.begin(), marks.end(), [](const Mark& m) {
               return std::holds_alternative<Mark::Prompt>(m.value);
             })) >= count;
    });
  }

  // Each round asks for the child's status. A failed poll or a reported status counts as an exit
  // and clears pid_, so the destructor skips the signals. Between checks, output is read for up to
  // 50 ms, so the terminal keeps draining while the shell finishes.
  bool wait_exit(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto status = process::poll(pid_);
      if (!status || *status) {
        pid_ = -1;
        return true;
      }
      read_some(50);
    }
    return false;
  }

  const std::vector<Mark>& marks() const { return marks_seen_; }
  const std::string& stream() const { return stream_; }
  emulator::Screen& screen() { return *screen_; }

 private:
  // Waits up to timeout_ms for output. Returns true on a timeout or after handling a chunk, and
  // false on a poll error, end of file or read error. Each chunk goes three ways: into the raw
  // stream (used for failure messages and fixtures), into the emulator, and into the marks parser.
  // The parser's new marks are appended in the order it returns them.
  bool read_some(int timeout_ms) {
    struct pollfd p {master_, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready <= 0) return ready == 0;
    // A burst larger than 64 KiB arrives over several calls; the parser and the emulator both take
    // chunks split anywhere.
    char buffer[65536];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    stream_.append(chunk);
    EXPECT_TRUE(screen_->feed(chunk));
    auto got = marks_.feed(chunk);
    marks_seen_.insert(marks_seen_.end(), got.begin(), got.end());
    return true;
  }

  // -1 means no terminal is open; pid_ at -1 means no child is left to signal or reap.
  int master_ = -1;
  pid_t pid_ = -1;
  // The parser comes from the shell start and carries its key. marks_seen_ keeps every mark it
  // returned, in arrival order.
  Marks marks_;
  std::vector<Mark> marks_seen_;
  std::string stream_;
  std::unique_ptr<emulator::Screen> screen_;
};

// Copies out the marks of one kind in their order; [Cwd a, Prompt, Cwd b] gives [a, b] for
// Mark::Cwd.
template <class T>
std::vector<T> only(const std::vector<Mark>& marks) {
  std::vector<T> out;
  for (const auto& m : marks) {
    if (auto* x = std::get_if<T>(&m.value)) out.push_back(*x);
  }
  return out;
}

class RealShell : public ::testing::Test {
 protected:
  // Builds a private home and temp folder for each test. The process environment is changed
  // because shell() reads TMPDIR, USER and HOME: the expected install paths lie under TMPDIR and
  // contain the user name. ZDOTDIR is unset so zsh reads its files from home unless a test sets
  // it.
  void SetUp() override {
    home = tmp / "home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(tmp / "t");
    ::setenv("TMPDIR", (tmp / "t").c_str(), 1);
    ::setenv("USER", "tester", 1);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("ZDOTDIR");
    // The same values go into env for the spawned shell. TERM and LANG are fixed so colour and
    // UTF-8 output do not depend on the machine running the tests.
    env = {"HOME=" + home, "TMPDIR=" + tmp / "t", "USER=tester", "TERM=xterm-256color", "LANG=C.UTF-8"};
  }

  // The variables SetUp changed go back, so the next test's folders are made as usual.
  void TearDown() override {
    // A nullopt value means the variable was absent before the test, so it is unset rather than
    // set empty.
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Captures the four variables SetUp or a test may change, including ZDOTDIR, which the zsh test
  // sets.
  static std::vector<std::pair<std::string, std::optional<std::string>>> save() {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const char* name : {"TMPDIR", "USER", "HOME", "ZDOTDIR"}) {
      const char* value = std::getenv(name);
      out.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    return out;
  }

  // Does nothing unless TILLER_RECORD_FIXTURES is set. The file starts with a "key=" line and then
  // holds the raw stream, so a replay can build a parser with the same key.
  void record(const std::string& name, const Session& session, const std::string& key) {
    const char* folder = std::getenv("TILLER_RECORD_FIXTURES");
    if (!folder) return;
    testing::write_file(std::string(folder) + "/" + name, "key=" + key + "\n" + session.stream());
  }

  // Initialised at construction, before SetUp runs, so it holds the environment as it was before
  // the test.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved = save();
  testing::TempFolder tmp;
  std::string home;
  std::vector<std::string> env;
};

// Looks the program up in PATH, or in "/usr/bin:/bin" when PATH is unset; a missing shell makes
// the test skip.
std::optional<std::string> found(const char* program) { return process::find(program, std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"); }

TEST_F(RealShell, BashMarksPromptsCommandsAndTheirEnds) {
  auto bash = found("bash");
  if (!bash) GTEST_SKIP() << "no bash here";
  // An old PROMPT_COMMAND that ends with ";" keeps working beside ours.
  testing::write_file(home + "/.bash_profile", "PS1='$ '\nPROMPT_COMMAND='_seen=yes;'\n");
  // For bash the start is --rcfile with the installed script, then -i, plus the key variable.
  ShellStart start = shell(*bash);
  ASSERT_TRUE(start.integrated());
  // The key is copied out before the start is moved into the Session.
  std::string key = *start.marks.key();
  ASSERT_EQ(start.command.args.size(), 3u);
  EXPECT_EQ(start.command.args[0], "--rcfile");
  EXPECT_EQ(start.command.args[1], tmp / "t/ostrel-tester/shell/bashrc");
  EXPECT_EQ(start.command.args[2], "-i");
  EXPECT_EQ(testing::read_file(start.command.args[1]), std::string(bash_script));
  EXPECT_EQ(start.command.env, (std::vector<std::pair<std::string, std::string>>{{"OSTREL_MARK_KEY", key}}));

  // The shell starts in home, so the first Cwd mark names home.
  Session session(std::move(start), env, home);
  ASSERT_TRUE(session.prompts(1)) << session.stream();
  EXPECT_EQ(only<Mark::Cwd>(session.marks()).at(0).folder, home);

  session.type("cd /tmp\r");
  ASSERT_TRUE(session.prompts(2)) << session.stream();
  // "[yes]" shows the user's PROMPT_COMMAND still ran. "key=none" shows the key variable is not
  // visible to commands. The final false makes the line's exit status 1.
  session.type("echo hello; echo \"[$_seen] key=${OSTREL_MARK_KEY-none}\"; false\r");
  ASSERT_TRUE(session.prompts(3)) << session.stream();
  session.type("printf 'no newline'\r");
  ASSERT_TRUE(session.prompts(4)) << session.stream();
  // A title and a status report, and some colour, for the recorded session.
  session.type("printf '\\033]2;my title\\007\\033]7501;state=working:progress=50:id=job\\007'; "
               "ls --color=always -d / /tmp\r");
  // Four commands have been typed, and the fifth prompt follows the last one.
  ASSERT_TRUE(session.prompts(5)) << session.stream();
  EXPECT_EQ(session.screen().title(), "my title");

  auto started = only<Mark::Started>(session.marks());
  auto ended = only<Mark::Ended>(session.marks());
  auto folders = only<Mark::Cwd>(session.marks());
  // Four commands give four starts and four ends. The five prompts give five Cwd marks, and
  // folders[1] is the one after cd.
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[0].command, std::nullopt);  // bash's marks carry no command line
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(ended[0].exit_code, 0);
  EXPECT_EQ(ended[1].exit_code, 1);
  // Output is captured between the start and end marks, with the "\r\n" the terminal turns each
  // line feed into.
  EXPECT_EQ(ended[1].output, "hello\r\n[yes] key=none\r\n");
  EXPECT_EQ(ended[2].output, "no newline");
  EXPECT_EQ(ended[3].exit_code, 0);
  ASSERT_EQ(folders.size(), 5u);
  EXPECT_EQ(folders[1].folder, "/tmp");
  EXPECT_NE(surfaces::format(session.screen(), false)->find("hello"), std::string::npos);
  // Recorded after the fifth prompt, before exit, so the fixture holds four whole commands.
  record("bash-session.bin", session, key);
  session.type("exit\r");
  // Typing exit ends the shell; wait_exit clears pid_ on success, so the destructor does nothing
  // more to it.
  EXPECT_TRUE(session.wait_exit(60s));
}

TEST_F(RealShell, ZshMarksPromptsCommandsWithTheirLinesAndTheirEnds) {
  auto zsh = found("zsh");
  if (!zsh) GTEST_SKIP() << "no zsh here";
  // The person's own ZDOTDIR is given back and its files are read.
  std::string own = tmp / "own";
  std::filesystem::create_directories(own);
  testing::write_file(own + "/.zshenv", "export FROM_ZSHENV=yes\n");
  testing::write_file(own + "/.zshrc", "PS1='%# '\n");
  ::setenv("ZDOTDIR", own.c_str(), 1);
  env.push_back("ZDOTDIR=" + own);

  ShellStart start = shell(*zsh);
  ASSERT_TRUE(start.integrated());
  std::string key = *start.marks.key();
  // The installed .zshenv sits in the folder that the start hands to zsh as ZDOTDIR.
  std::string script = tmp / "t/ostrel-tester/shell/zsh/.zshenv";
  EXPECT_EQ(start.command.args, std::vector<std::string>{"-l"});
  EXPECT_EQ(testing::read_file(script), std::string(zsh_script));
  // The pairs are compared in order, so their sequence is part of what shell() must produce.
  EXPECT_EQ(start.command.env, (std::vector<std::pair<std::string, std::string>>{
                                   {"OSTREL_USER_ZDOTDIR", own},
                                   {"ZDOTDIR", tmp / "t/ostrel-tester/shell/zsh"},
                                   {"OSTREL_MARK_KEY", key}}));

  Session session(std::move(start), env, home);
  ASSERT_TRUE(session.prompts(1)) << session.stream();
  session.type("cd /tmp\r");
  ASSERT_TRUE(session.prompts(2)) << session.stream();
  // The expected "yes <own> none none" shows three things: the user's .zshenv ran, ZDOTDIR was put
  // back to own, and the two helper variables are gone. The subshell (exit 3) makes the status 3.
  session.type("echo \"$FROM_ZSHENV $ZDOTDIR ${OSTREL_MARK_KEY-none} ${OSTREL_USER_ZDOTDIR-none}\"; (exit 3)\r");
  ASSERT_TRUE(session.prompts(3)) << session.stream();
  session.type("printf 'no newline'\r");
  ASSERT_TRUE(session.prompts(4)) << session.stream();
  // Colour, wide characters and a title set through OSC 0 exercise the emulator for the recorded
  // session.
  session.type("print -P '%F{red}red%f %B中文%b'; print '\\e]0;zsh title\\a'\r");
  ASSERT_TRUE(session.prompts(5)) << session.stream();
  EXPECT_EQ(session.screen().title(), "zsh title");

  auto started = only<Mark::Started>(session.marks());
  auto ended = only<Mark::Ended>(session.marks());
  auto folders = only<Mark::Cwd>(session.marks());
  ASSERT_EQ(started.size(), 4u);
  // Unlike bash's, zsh's start marks carry the command line as typed.
  EXPECT_EQ(started[0].command, "cd /tmp");
  EXPECT_EQ(started[1].command, "echo \"$FROM_ZSHENV $ZDOTDIR ${OSTREL_MARK_KEY-none} ${OSTREL_USER_ZDOTDIR-none}\"; (exit 3)");
  EXPECT_EQ(started[2].command, "printf 'no newline'");
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(ended[0].exit_code, 0);
  EXPECT_EQ(ended[1].exit_code, 3);
  EXPECT_EQ(ended[1].output, "yes " + own + " none none\r\n");
  // zsh's marker for a last line without a line feed is not output.
  EXPECT_EQ(ended[2].output, "no newline");
  ASSERT_EQ(folders.size(), 5u);
  // folders[0] comes from the first prompt, in home.
  EXPECT_EQ(folders[0].folder, home);
  EXPECT_EQ(folders[1].folder, "/tmp");
  record("zsh-session.bin", session, key);
  session.type("exit\r");
  EXPECT_TRUE(session.wait_exit(60s));
}

TEST_F(RealShell, FoldersWithAwkwardNamesArriveWhole) {
  auto zsh = found("zsh");
  if (!zsh) GTEST_SKIP() << "no zsh here";
  // SetUp unset ZDOTDIR, so zsh reads this .zshrc from home.
  testing::write_file(home + "/.zshrc", "PS1='%# '\n");
  // A semicolon, a space, a percent sign and non-ASCII letters must all come back byte for byte in
  // the Cwd mark.
  std::string odd = tmp / "semi;colon 100% été";
  std::filesystem::create_directories(odd);
  ShellStart start = shell(*zsh);
  Session session(std::move(start), env, odd);
  ASSERT_TRUE(session.prompts(1)) << session.stream();
  EXPECT_EQ(only<Mark::Cwd>(session.marks()).at(0).folder, odd);
}

TEST_F(RealShell, ScriptsAreWrittenOnceAndOtherShellsStartPlain) {
  // install returns the installed file's path.
  auto first = install("bashrc", bash_script);
  ASSERT_TRUE(first);
  struct stat before {};
  ASSERT_EQ(::stat(first->c_str(), &before), 0);
  // Equal text: used as it is, not written again.
  auto second = install("bashrc", bash_script);
  struct stat after {};
  ASSERT_EQ(::stat(second->c_str(), &after), 0);
  // The same inode shows the file was neither rewritten through a new file nor replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Changed text is replaced.
  testing::write_file(*first, "stale");
  ASSERT_TRUE(install("bashrc", bash_script));
  EXPECT_EQ(testing::read_file(*first), std::string(bash_script));

  // A shell without integration is started as a plain login shell with -l and no added variables.
  ShellStart fish = shell("/usr/bin/fish");
  EXPECT_EQ(fish.command.program, "/usr/bin/fish");
  EXPECT_EQ(fish.command.args, std::vector<std::string>{"-l"});
  EXPECT_TRUE(fish.command.env.empty());
  EXPECT_FALSE(fish.integrated());

  // Without a private folder the integration cannot be installed.
  testing::write_file(tmp / "not-a-folder", "");
  ::setenv("TMPDIR", (tmp / "not-a-folder").c_str(), 1);
  // TMPDIR now names a regular file, so the private folder cannot be made. bash and zsh then fall
  // back to the plain start; TearDown restores TMPDIR.
  ShellStart bash = shell("/bin/bash");
  EXPECT_EQ(bash.command.args, std::vector<std::string>{"-l"});
  EXPECT_TRUE(bash.command.env.empty());
  EXPECT_FALSE(bash.integrated());
  ShellStart zsh = shell("/usr/bin/zsh");
  EXPECT_EQ(zsh.command.args, std::vector<std::string>{"-l"});
  EXPECT_TRUE(zsh.command.env.empty());
  EXPECT_FALSE(zsh.integrated());
}

// Two calls give two different keys, each exactly 32 lowercase hex digits.
TEST(MarkKey, IsThirtyTwoLowerCaseHexDigitsAndNew) {
  auto a = mark_key();
  auto b = mark_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// SHELL is used as it stands; when it is empty or unset, /bin/zsh is used.
TEST(Program, IsTheShellVariableOrZsh) {
  ::setenv("SHELL", "/bin/bash", 1);
  EXPECT_EQ(program(), "/bin/bash");
  ::setenv("SHELL", "", 1);
  EXPECT_EQ(program(), "/bin/zsh");
  ::unsetenv("SHELL");
  EXPECT_EQ(program(), "/bin/zsh");
}

}  // namespace
}  // namespace tillerd::integration
