/*
 * Sets up and drives desktop tests. Folder makes a temporary directory that is deleted with its
 * contents. Desktop starts the helper with DISPLAY and four XDG variables pointing into such a
 * folder, then sends it JSON-RPC tools/call requests over HTTP. Client spawns a test client and
 * reads "window <id>" lines from its standard output. The free functions build client command
 * lines, poll a condition for up to 20 s, and talk to the X server over XCB to read a window's
 * _NET_WM_PID or fake pointer clicks with XTest.
 */
#include "support/desktop.hpp"

#include <poll.h>
#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "process.hpp"
#include "support/temp.hpp"

namespace helper::testing {

using tillerd::Json;
using Clock = std::chrono::steady_clock;

Folder::Folder() {
  std::string name = temp_template("tiller-desktop");
  // mkdtemp rewrites the template's trailing characters in place through name.data(), so path_ is
  // set only after it succeeds.
  if (!::mkdtemp(name.data())) throw std::runtime_error("no temporary folder");
  path_ = name;
}

Folder::~Folder() {
  // The error_code overload keeps the destructor from throwing, even when the folder is already
  // gone.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void Folder::write(const std::string& relative, const std::string& text) const {
  std::filesystem::path file = std::filesystem::path(path_) / relative;
  // Every missing parent is made first; for example, write("data/applications/a.desktop", ...)
  // creates data/applications.
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete when write
  // returns.
  std::ofstream(file) << text;
}

namespace {

HelperProcess::Options options(const Xvfb& x, const Folder& data,
                               std::vector<std::pair<std::string, std::string>> env) {
  HelperProcess::Options o;
  o.env = {{"DISPLAY", x.display()},
           {"XDG_DATA_HOME", data.path() + "/data"},
           {"XDG_DATA_DIRS", data.path() + "/system"},
           {"XDG_CONFIG_HOME", data.path() + "/config"},
           {"XDG_CONFIG_DIRS", data.path() + "/config-system"}};
  // Extra entries are appended after the five defaults, not merged with them; HelperProcess drops
  // inherited variables with any of these names.
  for (auto& entry : env) o.env.push_back(std::move(entry));
  return o;
}

}  // namespace

Desktop::Desktop(const Xvfb& x, const Folder& data, std::vector<std::pair<std::string, std::string>> env)
    : helper_(options(x, data, std::move(env))), port_(helper_.ready()) {
  // err() drains standard error so far, so the exception carries the helper's own message.
  if (!port_) throw std::runtime_error("the helper did not start: " + helper_.err());
}

Json Desktop::call(const std::string& tool, const Json& arguments) {
  Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
               {"params", {{"name", tool}, {"arguments", arguments}}}};
  // Each call opens a fresh connection with the default token and allows up to 30 s for the reply.
  // If there is no reply, body_of gives an empty string, which fails to parse.
  auto response = exchange(*port_, {http("POST", "/mcp", request.dump())}, false, 0ms, 30s);
  auto body = tillerd::json::parse(body_of(response));
  // A missing or unparsable body comes back as a default Json rather than an exception.
  if (!body) return Json();
  return (*body)["result"];
}

std::string Desktop::text(const std::string& tool, const Json& arguments) {
  Json result = call(tool, arguments);
  // Any shape without a non-empty content array yields this fixed text, so tests can compare
  // strings instead of crashing.
  if (!result.is_object() || !result["content"].is_array() || result["content"].empty()) return "(no result)";
  return result["content"][0]["text"].get<std::string>();
}

Client::Client(const std::string& display, std::vector<std::string> argv, std::vector<std::string> extra) {
  auto out = tillerd::process::pipe();
  if (!out) throw std::runtime_error("no pipe");
  tillerd::process::Spawn launch;
  launch.argv = std::move(argv);
  auto env = tillerd::process::environment();
  // DISPLAY is added last among the overrides, so the given display always replaces an inherited
  // one.
  extra.push_back("DISPLAY=" + display);
  std::erase_if(env, [&](const std::string& entry) {
    for (const std::string& set : extra) {
      // Names are compared with their '=' included. For example, "LANG=C" removes an inherited
      // "LANG=en_US" but not "LANGUAGE=en".
      if (entry.substr(0, entry.find('=') + 1) == set.substr(0, set.find('=') + 1)) return true;
    }
    return false;
  });
  env.insert(env.end(), extra.begin(), extra.end());
  launch.env = env;
  launch.out = out->second;
  auto started = tillerd::process::spawn(launch);
  // The parent's copy of the write end is closed so that reads on out_ see end of file once the
  // client exits.
  tillerd::process::close(out->second);
  if (!started) throw std::runtime_error(started.error().short_form());
  pid_ = *started;
  out_ = out->first;
}

Client::~Client() {
  // Only a client that is still running is sent SIGTERM; wait then reaps it so no zombie is left.
  if (!ended()) {
    ::kill(pid_, SIGTERM);
    (void)tillerd::process::wait(pid_);
  }
  tillerd::process::close(out_);
}

// read_ keeps every byte across calls, and each pass re-parses it from the start. A later call
// therefore also returns earlier ids, and a trailing partial line waits for more input. For
// example, the line "window 4194305" gives 4194305.
std::vector<uint32_t> Client::windows(size_t count) {
  auto until = Clock::now() + 20s;
  std::vector<uint32_t> ids;
  while (true) {
    ids.clear();
    size_t at = 0, end;
    while ((end = read_.find('\n', at)) != std::string::npos) {
      std::string line = read_.substr(at, end - at);
      if (line.starts_with("window ")) ids.push_back(uint32_t(std::stoul(line.substr(7))));
      at = end + 1;
    }
    if (ids.size() >= count) return ids;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{out_, POLLIN, 0};
    // The poll is bounded by the time left, so the whole call waits at most 20 s. It returns fewer
    // than count ids on timeout, poll failure or end of file.
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return ids;
    char bytes[4096];
    ssize_t n = ::read(out_, bytes, sizeof bytes);
    if (n <= 0) return ids;
    read_.append(bytes, size_t(n));
  }
}

bool Client::ended() {
  // True only when the poll succeeds and reports that the child has finished; a failed poll counts
  // as still running.
  auto done = tillerd::process::poll(pid_);
  return done && *done;
}

std::vector<std::string> windows_client(const std::string& wm_class, std::vector<std::string> windows) {
  std::vector<std::string> argv = {HELPER_TEST_WINDOWS_BINARY, "--class", wm_class};
  argv.insert(argv.end(), windows.begin(), windows.end());
  return argv;
}

std::vector<std::string> text_client(const std::string& title, const std::string& text, int times) {
  return {HELPER_TEST_TEXT_BINARY, title, text, std::to_string(times)};
}

bool eventually(const std::function<bool()>& check) {
  auto until = Clock::now() + 20s;
  // check runs before the deadline test, so a condition that already holds returns true at once;
  // otherwise it is retried every 20 ms.
  while (!check()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

pid_t window_pid(const std::string& display, uint32_t window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const char* name = "_NET_WM_PID";
  // only_if_exists is 1, so the atom is looked up and never created.
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr);
  pid_t pid = 0;
  if (atom) {
    auto* value = xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1),
                                         nullptr);
    // A pid is taken only when the reply holds exactly one 32-bit item (4 bytes); otherwise the
    // result stays 0.
    if (value && xcb_get_property_value_length(value) == 4) pid = pid_t(*static_cast<uint32_t*>(xcb_get_property_value(value)));
    std::free(value);
  }
  std::free(atom);
  xcb_disconnect(c);
  return pid;
}

void click(const std::string& display, int x, int y, int count) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // The pointer moves once, in root-window coordinates, before any button events; count 2 then
  // gives a double click at that point.
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(x), int16_t(y), 0);
  for (int i = 0; i < count; ++i) {
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  // The get_input_focus round trip makes the server process every queued fake event before the
  // connection closes; the reply itself is discarded.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

}  // namespace helper::testing
