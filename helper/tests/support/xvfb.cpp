#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>
#include <algorithm>

#include "process.hpp"
#include "support/temp.hpp"

namespace helper::testing {
namespace {

using namespace std::chrono_literals;

// Whether a window manager has set _NET_SUPPORTING_WM_CHECK on the root.
bool managed(xcb_connection_t* connection) {
  const char* name = "_NET_SUPPORTING_WM_CHECK";
  auto atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, std::strlen(name), name), nullptr);
  bool found = false;
  if (atom && atom->atom != XCB_ATOM_NONE) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto property = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    found = property && xcb_get_property_value_length(property) > 0;
    std::free(property);
  }
  std::free(atom);
  return found;
}

// The windows the manager lists.
std::vector<xcb_window_t> clients(xcb_connection_t* connection) {
  const char* name = "_NET_CLIENT_LIST";
  auto atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, std::strlen(name), name), nullptr);
  std::vector<xcb_window_t> windows;
  if (atom && atom->atom != XCB_ATOM_NONE) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto property = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    if (property) {
      auto* ids = static_cast<xcb_window_t*>(xcb_get_property_value(property));
      windows.assign(ids, ids + xcb_get_property_value_length(property) / 4);
    }
    std::free(property);
  }
  std::free(atom);
  return windows;
}

// Maps a probe window and waits half a second for the manager to list it;
// whether it did. The probe is gone from the list again when this returns.
bool takes_windows(xcb_connection_t* connection) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  xcb_window_t probe = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 50, 50, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_map_window(connection, probe);
  xcb_flush(connection);
  auto listed = [&] {
    auto windows = clients(connection);
    return std::find(windows.begin(), windows.end(), probe) != windows.end();
  };
  auto until = std::chrono::steady_clock::now() + 500ms;
  bool taken = false;
  while (!(taken = listed()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  xcb_destroy_window(connection, probe);
  xcb_flush(connection);
  until = std::chrono::steady_clock::now() + 5s;
  while (listed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return taken;
}

// Asks the process to end, and ends it when it has not within 5 s: openbox
// now and then lets a SIGTERM pass without ending.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + 5s;
  for (auto ended = tillerd::process::poll(pid); ended && !*ended; ended = tillerd::process::poll(pid)) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      (void)tillerd::process::wait(pid);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Whether the display takes a connection.
bool open(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool opened = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return opened;
}

// Held while a server starts, so that tests running side by side never
// pick the same display number. (Xvfb's own choice, -displayfd without a
// number, takes no lock file, and two servers can end up on one number,
// both unreachable.)
class StartLock {
 public:
  StartLock() : fd_(::open("/tmp/.tiller-xvfb-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StartLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// A display number that no server holds or has left behind. Numbers are not
// taken again right after a server on them has ended: a client that opens
// the new server's display too soon can fail.
std::string free_display() {
  static int next = 10 + (::getpid() % 500) * 8;
  for (int n = next;; n = n + 1 > 9000 ? 10 : n + 1) {
    next = n + 1;
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (::access(socket.c_str(), F_OK) != 0 && ::access(lock.c_str(), F_OK) != 0) return ":" + std::to_string(n);
  }
}

}  // namespace

Xvfb::Xvfb(std::vector<std::string> options) {
  StartLock one_at_a_time;
  auto pipe = tillerd::process::pipe();
  if (!pipe) throw std::runtime_error("no pipe");
  tillerd::process::Spawn server;
  // Xvfb writes the display number to its standard output, a pipe to us,
  // once it accepts connections.
  // -noreset: by default the server starts afresh each time its last client
  // leaves, as the check below does; a client that connects meanwhile (the
  // window manager, under load) is cut off.
  server.argv = {"Xvfb", free_display(), "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24",
                 "-nocursor", "-noreset"};
  server.argv.insert(server.argv.end(), options.begin(), options.end());
  server.out = pipe->second;
  auto started = tillerd::process::spawn(server);
  tillerd::process::close(pipe->second);
  if (!started) throw std::runtime_error("cannot start Xvfb: " + started.error().short_form());
  server_ = *started;
  std::string number;
  pollfd p{pipe->first, POLLIN, 0};
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char bytes[32];
    ssize_t n = ::read(pipe->first, bytes, sizeof bytes);
    if (n <= 0) break;
    number.append(bytes, static_cast<size_t>(n));
  }
  tillerd::process::close(pipe->first);
  if (number.find('\n') == std::string::npos) {
    stop(server_);
    throw std::runtime_error("Xvfb gave no display number");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  if (!open(display_)) {
    stop(server_);
    throw std::runtime_error("Xvfb gave " + display_ + " but takes no connection there");
  }

  tillerd::process::Spawn manager;
  manager.argv = {"openbox", "--sm-disable"};
  // What openbox says goes to a file without a name, read should it fail.
  std::string log_path = temp_template("tiller-openbox");
  int log = ::mkostemp(log_path.data(), O_CLOEXEC);
  if (log >= 0) ::unlink(log_path.c_str());
  manager.out = manager.err = log;
  auto env = tillerd::process::environment();
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
  env.push_back("DISPLAY=" + display_);
  manager.env = env;
  auto managing = tillerd::process::spawn(manager);
  if (!managing) {
    tillerd::process::close(log);
    stop(server_);
    throw std::runtime_error("cannot start openbox: " + managing.error().short_form());
  }
  manager_ = *managing;
  xcb_connection_t* watching = xcb_connect(display_.c_str(), nullptr);
  auto until = std::chrono::steady_clock::now() + 30s;
  bool up = false;
  while (xcb_connection_has_error(watching) == 0 && !(up = managed(watching)) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  // openbox announces itself before it takes windows: a window mapped while
  // it is still starting stays unmapped and unmanaged. Ready once a probe
  // window of ours has been managed (a new probe every half second).
  bool taking = false;
  while (up && !(taking = takes_windows(watching)) && xcb_connection_has_error(watching) == 0 &&
         std::chrono::steady_clock::now() < until) {
  }
  int broken = xcb_connection_has_error(watching);
  bool announced = up;
  up = up && taking;
  xcb_disconnect(watching);
  if (!up) {
    auto ended = tillerd::process::poll(manager_);
    std::string state = ended && *ended ? "openbox ended with status " + std::to_string(**ended) : "openbox runs";
    state += open(display_) ? ", the display takes connections" : ", the display takes no connection";
    if (announced) state += ", announced but took no window (connection error " + std::to_string(broken) + ")";
    std::string said(4096, '\0');
    ssize_t n = log >= 0 ? ::pread(log, said.data(), said.size(), 0) : 0;
    said.resize(n > 0 ? size_t(n) : 0);
    tillerd::process::close(log);
    stop(manager_);
    stop(server_);
    throw std::runtime_error("openbox did not start managing " + display_ + " within 30 s (" + state + "): " + said);
  }
  tillerd::process::close(log);
}

Xvfb::~Xvfb() {
  stop(manager_);
  stop(server_);
}

}  // namespace helper::testing
