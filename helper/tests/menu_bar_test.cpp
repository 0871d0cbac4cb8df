// Menu-bar mode end to end: the real helper on a private X display with a
// system-tray host (trayer), supervising the real tillerd linked to the
// stand-in service. The tray with the icon's tool tip, and the menu a click
// opens, are kept as pictures in the build folder (menu_bar_tray.png,
// menu_bar.png) for a person to look at.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "held/wire.hpp"
#include "process.hpp"
#include "service.hpp"
#include "support/helper_process.hpp"
#include "support/screenshot.hpp"
#include "support/temp.hpp"
#include "support/xvfb.hpp"

namespace helper::testing {
namespace {

namespace fs = std::filesystem;
using tillerd::Json;
using Clock = std::chrono::steady_clock;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

std::vector<std::string> with(std::vector<std::string> env, const std::vector<std::string>& more) {
  for (const auto& entry : more) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

// What a program prints, run to its end.
std::string output_of(std::vector<std::string> argv, const std::vector<std::string>& env) {
  tillerd::process::Spawn run;
  run.argv = std::move(argv);
  run.env = env;
  auto done = tillerd::process::run(run, std::chrono::seconds(30));
  return done ? done->out : "";
}

// The visible windows of a class, as xdotool finds them.
std::vector<Rect> windows(const std::string& window_class, const std::vector<std::string>& env) {
  std::vector<Rect> found;
  std::istringstream ids(output_of({"xdotool", "search", "--onlyvisible", "--class", window_class}, env));
  std::string id;
  while (ids >> id) {
    std::istringstream shell(output_of({"xdotool", "getwindowgeometry", "--shell", id}, env));
    Rect r;
    std::string line;
    while (std::getline(shell, line)) {
      auto value = [&](const char* name) { return std::atoi(line.c_str() + std::strlen(name)); };
      if (line.starts_with("X=")) r.x = value("X=");
      if (line.starts_with("Y=")) r.y = value("Y=");
      if (line.starts_with("WIDTH=")) r.width = value("WIDTH=");
      if (line.starts_with("HEIGHT=")) r.height = value("HEIGHT=");
    }
    found.push_back(r);
  }
  return found;
}

std::optional<Rect> wait_for_window(const std::string& window_class, const std::vector<std::string>& env,
                                    const std::function<bool(const Rect&)>& fits) {
  auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    for (const auto& r : windows(window_class, env)) {
      if (fits(r)) return r;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

void click(const std::vector<std::string>& env, int x, int y) {
  output_of({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}, env);
}

std::vector<std::string> arguments_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string part;
  while (std::getline(in, part, '\0')) out.push_back(part);
  return out;
}

std::vector<pid_t> children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t child;
  while (in >> child) out.push_back(child);
  return out;
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// The holder whose socket lies in `folder`.
std::optional<pid_t> holder_in(const std::string& folder) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto argv = arguments_of(std::stoi(name));
    if (argv.size() == 3 && argv[1] == "hold" && argv[2].starts_with(folder)) return std::stoi(name);
  }
  return std::nullopt;
}

class Folder {
 public:
  Folder() {
    std::string name = temp_template("tiller-menu-bar");
    path_ = ::mkdtemp(name.data());
  }
  ~Folder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child of the test, ended with it.
struct Started {
  pid_t pid = -1;
  ~Started() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      (void)tillerd::process::wait(pid);
    }
  }
};

// A private display with a plain system tray (trayer, no StatusNotifier
// host: there is no session bus), and the environment that shows it.
struct TrayHost {
  explicit TrayHost(const Folder& folder) {
    env = with(tillerd::process::environment(),
               {"DISPLAY=" + display.display(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder.path() + "/no-bus",
                // A GTK critical fails the test.
                "G_DEBUG=fatal-criticals"});
    tillerd::process::Spawn tray_host;
    tray_host.argv = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                      "--SetDockType", "true", "--transparent", "false"};
    tray_host.env = env;
    auto hosting = tillerd::process::spawn(tray_host);
    if (hosting) trayer.pid = *hosting;
    ready = hosting && wait_for_window("trayer", env, [](const Rect& r) { return r.height == 28; });
  }
  // The tray's panel once it holds an icon.
  std::optional<Rect> panel() const {
    return wait_for_window("trayer", env, [](const Rect& r) { return r.height == 28 && r.width >= 16; });
  }

  Xvfb display;
  std::vector<std::string> env;
  Started trayer;
  bool ready = false;
};

HelperProcess::Options in_menu_bar_mode(const std::vector<std::string>& env, const std::string& program) {
  HelperProcess::Options started;
  started.program = program;
  started.arguments = {"--background"};
  started.input = "";
  for (const auto& entry : env) {
    auto equals = entry.find('=');
    started.env.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return started;
}

// The helper beside a stand-in daemon, in a folder of the test's own: the
// helper's executable linked in with its icons, a `tillerd` script that
// notes its process id in tillerd.pid, and a link file. The daemon is
// killed with the folder if it is still there.
class Beside {
 public:
  Beside(const std::string& script, const std::string& program = OSTREL_COMPUTER_BINARY) {
    std::error_code failed;
    fs::create_hard_link(program, path("OstrelComputer"), failed);
    if (failed) fs::copy_file(program, path("OstrelComputer"));
    fs::create_directory_symlink(fs::path(OSTREL_COMPUTER_BINARY).parent_path() / "ostrel-computer-icons",
                                 path("ostrel-computer-icons"));
    std::ofstream(path("tillerd")) << "#!/bin/sh\necho $$ > \"$0.pid.new\"; mv \"$0.pid.new\" \"$0.pid\"\n"
                                   << script << "\n";
    fs::permissions(path("tillerd"), fs::perms::owner_all);
    std::ofstream(path("computer.json")) << "{}";
  }
  ~Beside() {
    if (auto pid = daemon(0s); pid && alive(*pid)) ::kill(*pid, SIGKILL);
  }

  std::string path(const std::string& name) const { return folder_.path() + "/" + name; }
  const Folder& folder() const { return folder_; }
  // The environment of a helper here: `env` with the link file.
  std::vector<std::string> env(const std::vector<std::string>& env) const {
    return with(env, {"TILLERD_CONFIG=" + path("computer.json"), "HOME=" + folder_.path()});
  }
  // The daemon's process id, once it has started.
  std::optional<pid_t> daemon(std::chrono::milliseconds limit) const {
    for (auto until = Clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
      std::ifstream in(path("tillerd.pid"));
      pid_t pid = 0;
      if (in >> pid) return pid;
      if (Clock::now() >= until) return std::nullopt;
    }
  }
  bool wait_for(const std::string& name, std::chrono::milliseconds limit) const {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (fs::exists(path(name))) return true;
    }
    return false;
  }
  std::string read(const std::string& name) const {
    std::stringstream text;
    text << std::ifstream(path(name)).rdbuf();
    return text.str();
  }

 private:
  Folder folder_;
};

TEST(MenuBar, TheTrayShowsTheDaemonAndQuitEndsItWhileTheTerminalsLiveOn) {
  Folder folder;
  standin::Options options;
  options.code = "MENU-CODE";
  standin::Service service(options);

  // A computer linked to the stand-in, its configuration, holder and
  // terminals all in a folder of the test's own.
  auto env = with(tillerd::process::environment(),
                  {"TILLERD_CONFIG=" + folder.path() + "/computer.json", "TMPDIR=" + folder.path(),
                   "HOME=" + folder.path(), "TILLERD_LOG=warn"});
  tillerd::process::Spawn link;
  link.argv = {TILLERD_BINARY, "link", "--server", service.url(), "--code", "MENU-CODE", "--no-connect"};
  link.env = env;
  auto linked = tillerd::process::run(link, std::chrono::seconds(30));
  ASSERT_TRUE(linked && tillerd::process::exited(linked->status, 0)) << (linked ? linked->err : "");

  Xvfb display;
  env = with(env, {"DISPLAY=" + display.display(),
                   // No session bus: the status item is a plain system-tray icon.
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder.path() + "/no-bus",
                   // A GTK critical fails the test.
                   "G_DEBUG=fatal-criticals"});
  Started trayer;
  tillerd::process::Spawn tray_host;
  tray_host.argv = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                    "--SetDockType", "true", "--transparent", "false"};
  tray_host.env = env;
  auto hosting = tillerd::process::spawn(tray_host);
  ASSERT_TRUE(hosting) << hosting.error().short_form();
  trayer.pid = *hosting;
  ASSERT_TRUE(wait_for_window("trayer", env, [](const Rect& r) { return r.height == 28; })) << "no tray";

  HelperProcess::Options started;
  started.arguments = {"--background"};
  started.input = "";
  for (const auto& entry : env) {
    auto equals = entry.find('=');
    started.env.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  HelperProcess helper(started);

  auto connection = service.next_connection(30s);
  ASSERT_TRUE(connection) << "the helper's tillerd connects: " << helper.err();
  auto open = [&](const std::string& command) {
    Json params{{"name", "terminal_open"}, {"arguments", {{"command", command}}}, {"_meta", {{"actor", "agent"}}}};
    auto reply = connection->request("tools/call", params, 60s);
    ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
  };
  open("printf '\\e]0;build\\a'");
  // Its program waits for the person: "Deploy now?", in base64.
  open("printf '\\e]0;deploy\\a\\e]7501;state=blocked:kind=question:msg=RGVwbG95IG5vdz8=\\a'");
  // The daemon reports each terminal list to the helper as it sends it here.
  bool listed = false;
  for (auto until = Clock::now() + 30s; !listed && Clock::now() < until;) {
    auto message = connection->next_json(1s);
    if (!message || message->value("method", "") != "surfaces/changed") continue;
    auto list = (*message)["params"].value("surfaces", Json::array());
    bool titled = false, blocked = false;
    for (const auto& t : list) {
      titled = titled || t.value("title", "") == "build";
      blocked = blocked || (t.contains("status") && t["status"].is_object() && t["status"].value("state", "") == "blocked");
    }
    listed = titled && blocked;
  }
  ASSERT_TRUE(listed) << "the terminals' list";
  std::this_thread::sleep_for(500ms);  // the same list reaches the helper through its pipe

  // The icon sits in the tray; a click on it opens the menu.
  auto panel = wait_for_window("trayer", env, [](const Rect& r) { return r.height == 28 && r.width >= 16; });
  ASSERT_TRUE(panel) << "the icon shows in the tray";
  // Pointed at, it shows its tool tip: the state and the count, which a
  // plain tray has no label for (the count is a badge on the icon too).
  for (int nudge : {0, 1}) {
    output_of({"xdotool", "mousemove", std::to_string(panel->x + panel->width / 2 + nudge),
               std::to_string(panel->y + panel->height / 2)},
              env);
  }
  auto tip = wait_for_window("OstrelComputer", env, [](const Rect& r) { return r.width > 100 && r.height < 100; });
  EXPECT_TRUE(tip) << "the icon's tool tip";
  EXPECT_TRUE(screenshot(display.display(), MENU_BAR_TRAY_SCREENSHOT));
  click(env, panel->x + panel->width / 2, panel->y + panel->height / 2);
  auto menu = wait_for_window("OstrelComputer", env, [](const Rect& r) { return r.height > 100; });
  ASSERT_TRUE(menu) << "the menu opens";
  std::this_thread::sleep_for(300ms);  // drawn
  EXPECT_TRUE(screenshot(display.display(), MENU_BAR_SCREENSHOT));

  pid_t daemon = -1;
  for (pid_t child : children(helper.pid())) {
    if (arguments_of(child).size() == 2 && arguments_of(child)[1] == "connect") daemon = child;
  }
  ASSERT_GT(daemon, 0) << "the helper runs tillerd connect";
  auto holder = holder_in(folder.path());
  ASSERT_TRUE(holder) << "a holder keeps the terminals";
  auto shells = children(*holder);
  ASSERT_FALSE(shells.empty());

  // Quit, the menu's last item.
  click(env, menu->x + menu->width / 2, menu->y + menu->height - 14);
  auto status = helper.ended(30s);
  ASSERT_TRUE(status) << "Quit ends the helper";
  EXPECT_TRUE(tillerd::process::exited(*status, 0));
  EXPECT_FALSE(alive(daemon)) << "and its tillerd";
  EXPECT_TRUE(connection->wait_gone(10s));
  EXPECT_TRUE(alive(*holder)) << "the holder lives on";
  for (pid_t shell : shells) EXPECT_TRUE(alive(shell)) << "and so do its terminals";

  // The holder and its terminals are the test's to end.
  auto socket = tillerd::held::wire::connect(arguments_of(*holder).at(2));
  if (socket) {
    (void)tillerd::held::wire::write_all(*socket, "{\"method\":\"stop\"}\n");
    for (auto until = Clock::now() + 10s; alive(*holder) && Clock::now() < until;) std::this_thread::sleep_for(50ms);
    ::close(*socket);
  }
  if (alive(*holder)) ::kill(*holder, SIGKILL);
}

// Processes the test did not start itself but must end (what the try-out's
// shells and the person's browser started), each noting its process ids in
// a file. Held by pidfds from when the ids are read, so that a number used
// again by another process never leads a signal there; killed with the
// test, however it ends, with those of any file not yet read.
class Noted {
 public:
  explicit Noted(std::vector<std::string> files) : files_(std::move(files)) {}
  ~Noted() {
    for (const auto& file : files_) {
      if (!held_.contains(file)) (void)hold(file, 0s);
    }
    for (const auto& [file, fds] : held_) {
      for (int fd : fds) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
      }
    }
  }
  Noted(const Noted&) = delete;
  Noted& operator=(const Noted&) = delete;

  // The processes noted in `file`, once it is there (waiting up to `limit`).
  std::vector<int> hold(const std::string& file, std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; !fs::exists(file) && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream in(file);
    std::vector<int> fds;
    for (pid_t pid; in >> pid;) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec, as every pidfd
      if (fd >= 0) fds.push_back(fd);
    }
    if (!fds.empty()) held_[file] = fds;
    return fds;
  }
  // A pidfd becomes readable when its process ends.
  static bool running(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  std::vector<std::string> files_;
  std::map<std::string, std::vector<int>> held_;
};

// The try-out on a desktop: the stand-in links only and starts the helper,
// whose tillerd connects; the end of the stand-in's input unlinks the
// computer and ends the helper, its tillerd, the holder and what the hidden
// shell left running, but not what a tray item opened for the person: a
// terminal's page, in a browser of the test's own desktop entry, which has
// the try-out's folder as its TMPDIR, as the helper had.
TEST(MenuBar, TheTryOutOnADesktop) {
  Folder folder;
  // The person's browser handles http pages; it notes its own process id
  // and that of a process it starts (as a browser starts one for its
  // tabs), and lives on.
  const std::string data = folder.path() + "/data";
  fs::create_directories(data + "/applications");
  std::ofstream(data + "/browser") << "#!/bin/sh\nsleep 600 &\n"
                                   << "echo \"$$ $!\" > \"$0.pid.new\"\nmv \"$0.pid.new\" \"$0.pid\"\nwait\n";
  fs::permissions(data + "/browser", fs::perms::owner_all);
  std::ofstream(data + "/applications/tiller-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Tiller Browser\nExec=" << data
      << "/browser %u\nMimeType=x-scheme-handler/http;\n";
  std::ofstream(data + "/mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=tiller-browser.desktop\n";
  const std::string hidden = folder.path() + "/hidden.pid";
  Noted noted({data + "/browser.pid", hidden});

  TrayHost host(folder);
  ASSERT_TRUE(host.ready) << "no tray";
  auto in = tillerd::process::pipe();
  auto out = tillerd::process::pipe();
  ASSERT_TRUE(in && out);
  tillerd::process::Spawn launch;
  launch.argv = {TILLER_STANDIN_BINARY, "--link", TILLERD_BINARY, "--helper", OSTREL_COMPUTER_BINARY};
  auto env = with(host.env,
                  {"HOME=" + folder.path(), "TMPDIR=" + folder.path(), "SHELL=/bin/bash", "TILLERD_LOG=warn",
                   // Its defaults first; the machine's icons and file types still found.
                   "XDG_DATA_HOME=" + data, "XDG_DATA_DIRS=" + data + ":/usr/local/share:/usr/share",
                   "XDG_CONFIG_HOME=" + data, "XDG_CONFIG_DIRS=" + data,
                   // Typed in a terminal that was opened from a desktop entry,
                   // whose mark the stand-in's own programs must not carry on.
                   "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/debian-xterm.desktop",
                   "GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::to_string(::getpid())});
  std::erase_if(env, [](const std::string& e) { return e.starts_with("TILLERD_CONFIG="); });
  launch.env = env;
  launch.in = in->first;
  launch.out = out->second;
  auto standin = tillerd::process::spawn(launch);
  tillerd::process::close(in->first);
  tillerd::process::close(out->second);
  ASSERT_TRUE(standin) << standin.error().short_form();
  // Ended (as at Ctrl-C) if the test stops before its end.
  Started running{*standin};

  std::string said;
  auto hear = [&](const std::string& text) {
    for (auto until = Clock::now() + 60s; said.find(text) == std::string::npos && Clock::now() < until;) {
      pollfd p{out->first, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char bytes[4096];
      ssize_t n = ::read(out->first, bytes, sizeof bytes);
      if (n <= 0) break;
      said.append(bytes, size_t(n));
    }
    return said.find(text) != std::string::npos;
  };
  // A line typed to it: "" once written, else why not.
  auto type = [&](const std::string& line) -> std::string {
    std::string left = line + "\n";
    while (!left.empty()) {
      ssize_t n = ::write(in->second, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::strerror(errno);
      left.erase(0, size_t(n));
    }
    return "";
  };
  ASSERT_TRUE(hear("computer/hello")) << said;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(said, found, std::regex("tillerd keeps its configuration in (\\S+)"))) << said;
  const std::string throwaway = fs::path(found[1].str()).parent_path();
  pid_t helper = -1, daemon = -1;
  for (pid_t child : children(*standin)) {
    if (arguments_of(child).size() == 2 && arguments_of(child)[1] == "--background") helper = child;
  }
  ASSERT_GT(helper, 0) << "the stand-in runs the helper";
  for (pid_t child : children(helper)) {
    if (arguments_of(child).size() == 2 && arguments_of(child)[1] == "connect") daemon = child;
  }
  ASSERT_GT(daemon, 0) << "the helper runs tillerd connect";

  // The hidden shell leaves a job running; the agent opens a terminal,
  // which the tray's menu then lists.
  ASSERT_EQ(type(R"(hidden bash {"command":"sleep 500 & echo $! > )" + hidden + ".new && mv " + hidden + ".new " +
                 hidden + "\"}"),
            "");
  auto job = noted.hold(hidden, 60s);
  ASSERT_EQ(job.size(), 1u) << said;
  ASSERT_EQ(type("call terminal_open {}"), "");
  ASSERT_TRUE(hear(R"("method":"surfaces/changed","params":{"surfaces":[{)")) << said;

  // The terminal's item, the menu's first that can be chosen, opens its
  // page in the person's browser. The list reaches the helper through its
  // pipe as it reaches the service: should the menu open before, without
  // the item, the first is "Open Ostrel", which opens nothing here, and the
  // menu is opened again.
  auto panel = host.panel();
  ASSERT_TRUE(panel) << "the icon shows in the tray";
  std::vector<int> browser;
  for (int tries = 0; tries < 3 && browser.empty(); ++tries) {
    click(host.env, panel->x + panel->width / 2, panel->y + panel->height / 2);
    if (!wait_for_window("OstrelComputer", host.env, [](const Rect& r) { return r.height > 100; })) continue;
    output_of({"xdotool", "key", "Down", "Return"}, host.env);
    browser = noted.hold(data + "/browser.pid", 20s);
  }
  ASSERT_EQ(browser.size(), 2u) << "the terminal's page opens in the browser";

  tillerd::process::close(in->second);  // Ctrl-D
  // Its output is read to the end, so that it never waits to write.
  std::optional<int> ended;
  bool reading = true;
  for (auto until = Clock::now() + 60s; !ended && Clock::now() < until;) {
    char bytes[4096];
    pollfd p{reading ? out->first : -1, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::read(out->first, bytes, sizeof bytes) <= 0) reading = false;
    auto done = tillerd::process::poll(*standin);
    if (done && *done) ended = **done;
  }
  tillerd::process::close(out->first);
  ASSERT_TRUE(ended) << "the stand-in ends";
  running.pid = -1;  // reaped
  EXPECT_TRUE(tillerd::process::exited(*ended, 0));
  EXPECT_FALSE(alive(helper));
  for (auto until = Clock::now() + 20s; (alive(daemon) || holder_in(folder.path())) && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(alive(daemon)) << "the unlinked tillerd ends";
  EXPECT_FALSE(holder_in(folder.path())) << "and so does its holder";
  // The stand-in ended these before it ended itself.
  EXPECT_FALSE(Noted::running(job[0])) << "the hidden shell's job ends";
  EXPECT_FALSE(fs::exists(throwaway)) << "the try-out's folder goes";
  EXPECT_TRUE(Noted::running(browser[0])) << "the person's browser lives on";
  EXPECT_TRUE(Noted::running(browser[1])) << "and so does what it started";
}

// --background chooses menu-bar mode wherever it stands, and standard input
// is not read then; started as a copy of itself, the helper relays signals
// to the copy as in server mode.
TEST(MenuBar, BackgroundChoosesTheModeAndTheCopyGetsTheSignals) {
  {
    HelperProcess::Options options;
    options.arguments = {"--port", "0", "--background"};
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    HelperProcess helper(options);
    auto status = helper.ended(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(tillerd::process::exited(*status, 1));
    EXPECT_FALSE(helper.ready(1s)) << "no server";
    EXPECT_EQ(helper.err(), "Ostrel Computer needs a desktop: there is no display to show its status item on.\n");
  }

  Folder folder;
  Xvfb display;
  HelperProcess::Options options;
  options.program = OSTREL_COMPUTER_DISCLAIMING_BINARY;
  options.arguments = {"--background"};
  options.unset = {"VANTRY_COMPUTER_DISCLAIMED"};
  options.env = {{"DISPLAY", display.display()},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.path() + "/no-bus"},
                 {"TILLERD_CONFIG", folder.path() + "/not-linked.json"}};
  HelperProcess helper(options);
  std::vector<pid_t> copies;
  for (auto until = Clock::now() + 30s; copies.empty() && Clock::now() < until;) {
    copies = children(helper.pid());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(copies.size(), 1u) << helper.err();
  ::kill(helper.pid(), SIGTERM);
  auto status = helper.ended(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(tillerd::process::exited(*status, 128 + SIGTERM)) << helper.err();
}

// The session's end (SIGHUP, SIGTERM) ends the helper as Quit does: the
// daemon is asked to end, killed after the grace period if it does not,
// and the helper exits with 128 and the signal, through its first process
// too. A daemon left behind would keep the one-daemon lock from the next
// session's helper.
TEST(MenuBar, ASignalEndsTheDaemonAsQuitDoes) {
  struct Case {
    std::string name;
    int signal;
    std::string program;
    bool stubborn;  // the daemon does not end when asked
  };
  std::vector<Case> cases = {
      {"SIGTERM", SIGTERM, OSTREL_COMPUTER_BINARY, false},
      {"SIGHUP", SIGHUP, OSTREL_COMPUTER_BINARY, false},
      {"SIGTERM to the first process, relayed to its copy", SIGTERM, OSTREL_COMPUTER_DISCLAIMING_BINARY, false},
      {"SIGHUP, and a daemon that ignores SIGTERM", SIGHUP, OSTREL_COMPUTER_BINARY, true},
  };
  Folder folder;
  Xvfb display;
  auto env = with(tillerd::process::environment(),
                  {"DISPLAY=" + display.display(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder.path() + "/no-bus",
                   "G_DEBUG=fatal-criticals"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the daemon receives, one line a signal.
    std::string notes;
    for (const char* name : {"TERM", "HUP", "INT"}) {
      notes += std::string("trap 'echo ") + name + " >> \"$0.got\"" + (c.stubborn ? "" : "; exit 0") + "' " + name + "\n";
    }
    // It says it is ready once its traps are set: a signal before that
    // would end the shell without a note.
    Beside beside(notes + "touch \"$0.ready\"\nwhile :; do sleep 0.1; done", c.program);
    auto options = in_menu_bar_mode(beside.env(env), beside.path("OstrelComputer"));
    options.unset = {"VANTRY_COMPUTER_DISCLAIMED"};
    HelperProcess helper(options);
    auto daemon = beside.daemon(30s);
    ASSERT_TRUE(daemon) << "the helper starts its tillerd: " << helper.err();
    ASSERT_TRUE(beside.wait_for("tillerd.ready", 30s)) << "the daemon sets its traps";
    ::kill(helper.pid(), c.signal);
    auto status = helper.ended(60s);
    ASSERT_TRUE(status) << "the signal ends the helper";
    EXPECT_TRUE(tillerd::process::exited(*status, 128 + c.signal)) << "status " << *status << ": " << helper.err();
    EXPECT_FALSE(alive(*daemon)) << "and its tillerd, which is not left running on its own";
    EXPECT_EQ(beside.read("tillerd.got"), "TERM\n") << "asked to end as Quit asks it";
  }
}

struct Memory {
  double rss = 0, peak = 0;  // MiB: now, and the most so far
};

Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) memory.rss = std::atof(line.c_str() + 6) / 1024;
    if (line.starts_with("VmHWM:")) memory.peak = std::atof(line.c_str() + 6) / 1024;
  }
  return memory;
}

// The processor time a process has used, in clock ticks.
long cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i >= 14) ticks += std::atol(field.c_str());
  }
  return ticks;
}

// Waits until the process has used no processor time for a second.
void settle(pid_t pid) {
  for (long last = -1, now = cpu_of(pid); now != last; std::this_thread::sleep_for(1s)) {
    last = now;
    now = cpu_of(pid);
  }
}

// Runs the helper under a plain system tray beside a daemon that reports
// once, waits for a go, then floods it with `flood` (shell commands whose
// output is the reports); prints the helper's memory before, at its
// highest, and once it has settled after, and holds it to its bounds.
void flood_the_helper(const std::string& flood, const std::function<void(HelperProcess&)>& check = {}) {
  Beside beside("printf '%s\\n' '{\"state\":\"online\",\"server\":\"https://ostrel.example\",\"computer\":\"c\"}'\n"
                "while [ ! -e \"$0.go\" ]; do sleep 0.05; done\n" +
                flood + "\ntouch \"$0.done\"\nexec sleep 600");
  TrayHost host(beside.folder());
  ASSERT_TRUE(host.ready) << "no tray";
  HelperProcess helper(in_menu_bar_mode(beside.env(host.env), beside.path("OstrelComputer")));
  ASSERT_TRUE(beside.daemon(30s)) << helper.err();
  ASSERT_TRUE(host.panel()) << "the icon shows in the tray";
  settle(helper.pid());  // drawn
  Memory before = memory_of(helper.pid());

  std::ofstream(beside.path("tillerd.go")) << "";
  ASSERT_TRUE(beside.wait_for("tillerd.done", 280s)) << "the helper reads the flood";
  settle(helper.pid());
  Memory after = memory_of(helper.pid());
  std::printf("helper memory: %.1f MiB before, %.1f MiB at most, %.1f MiB after (%+.1f MiB)\n", before.rss,
              after.peak, after.rss, after.rss - before.rss);
  EXPECT_LT(after.rss - before.rss, 60) << "the memory comes back";
  EXPECT_LT(after.peak - before.rss, 200) << "and never grows far";
  if (check) check(helper);
  ::kill(helper.pid(), SIGTERM);
  EXPECT_TRUE(helper.ended(30s));
}

// A report file of `count` lines made by `line` (given the line's number),
// for a daemon to `cat`.
std::string reports(const std::string& file, int count, const std::function<std::string(int)>& line) {
  std::ofstream out(file);
  for (int i = 0; i < count; ++i) out << line(i) << '\n';
  return "cat '" + file + "'";
}

TEST(MenuBar, TheMemoryOfAHundredThousandTerminalReportsComesBack) {
  char name[] = "/tmp/tiller-reports-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Two terminals, one of which needs the person in turn.
  auto cat = reports(name, 100000, [](int i) {
    std::string first = i % 2 ? R"("state":"blocked","message":"Deploy now?")" : R"("state":"working")";
    std::string second = i % 2 ? R"("state":"working")" : R"("state":"blocked")";
    return R"({"surfaces":[{"id":"t1","title":"build )" + std::to_string(i % 2) + R"(","status":{)" + first +
           R"(}},{"id":"t2","title":"deploy","status":{)" + second + "}}]}";
  });
  flood_the_helper(cat);
  fs::remove(name);
}

TEST(MenuBar, TheMemoryOfAHundredThousandStateReportsComesBack) {
  char name[] = "/tmp/tiller-reports-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const char* states[] = {"online", "offline", "connecting", "unlinked"};
  auto cat = reports(name, 100000, [&](int i) {
    return std::string(R"({"state":")") + states[i % 4] +
           R"(","server":"https://ostrel.example","organization":"org-)" + std::to_string(i) +
           R"(","computer":"c"})";
  });
  flood_the_helper(cat);
  fs::remove(name);
}

// 300 MB in one line, then a line feed.
TEST(MenuBar, AReportLineThatNeverEndsIsDropped) {
  flood_the_helper("head -c 300000000 /dev/zero | tr '\\0' x; printf '\\n'", [](HelperProcess& helper) {
    std::string err = helper.err();
    const std::string warning = "Ostrel Computer: tillerd wrote a report line longer than 1 MiB; it was dropped.\n";
    auto found = err.find(warning);
    EXPECT_NE(found, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, found + 1), std::string::npos) << "once: " << err;
  });
}

}  // namespace
}  // namespace helper::testing
