#include "support/xvfb.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "process.hpp"

namespace helper::testing {
namespace {

using namespace std::chrono_literals;

// Whether a window manager has set _NET_SUPPORTING_WM_CHECK on the root.
bool managed(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool found = false;
  if (xcb_connection_has_error(connection) == 0) {
    const char* name = "_NET_SUPPORTING_WM_CHECK";
    auto atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, std::strlen(name), name), nullptr);
    if (atom && atom->atom != XCB_ATOM_NONE) {
      xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
      auto property = xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      found = property && xcb_get_property_value_length(property) > 0;
      std::free(property);
    }
    std::free(atom);
  }
  xcb_disconnect(connection);
  return found;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  (void)tillerd::process::wait(pid);
}

}  // namespace

Xvfb::Xvfb() {
  auto pipe = tillerd::process::pipe();
  if (!pipe) throw std::runtime_error("no pipe");
  tillerd::process::Spawn server;
  // Xvfb picks a free display number and writes it to its standard output,
  // a pipe to us, once it accepts connections.
  server.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24", "-nocursor"};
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

  tillerd::process::Spawn manager;
  manager.argv = {"openbox", "--sm-disable"};
  auto env = tillerd::process::environment();
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
  env.push_back("DISPLAY=" + display_);
  manager.env = env;
  auto managing = tillerd::process::spawn(manager);
  if (!managing) {
    stop(server_);
    throw std::runtime_error("cannot start openbox: " + managing.error().short_form());
  }
  manager_ = *managing;
  for (int i = 0; i < 500 && !managed(display_); ++i) std::this_thread::sleep_for(20ms);
  if (!managed(display_)) {
    stop(manager_);
    stop(server_);
    throw std::runtime_error("openbox did not start managing " + display_);
  }
}

Xvfb::~Xvfb() {
  stop(manager_);
  stop(server_);
}

}  // namespace helper::testing
