// What the desktop tests share: the real OstrelComputer on a private X
// display with private desktop entries, tool calls to it over HTTP, our
// own test clients, and input made with XTest.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "support/helper_process.hpp"
#include "support/xvfb.hpp"

namespace helper::testing {

// A folder of its own, removed with everything in it.
class Folder {
 public:
  Folder();
  ~Folder();
  const std::string& path() const { return path_; }
  // Writes `text` to the file at `relative`, making folders on the way.
  void write(const std::string& relative, const std::string& text) const;

 private:
  std::string path_;
};

// The helper on `x`, its desktop entries and defaults in `data` (as
// XDG_DATA_HOME, XDG_CONFIG_HOME and the only XDG_DATA_DIRS).
class Desktop {
 public:
  Desktop(const Xvfb& x, const Folder& data, std::vector<std::pair<std::string, std::string>> env = {});

  // The tools/call result of one call.
  tillerd::Json call(const std::string& tool, const tillerd::Json& arguments = tillerd::Json::object());
  // The text of its first content item.
  std::string text(const std::string& tool, const tillerd::Json& arguments = tillerd::Json::object());

 private:
  HelperProcess helper_;
  std::optional<uint16_t> port_;
};

// A running test client, ended with SIGTERM when it goes.
class Client {
 public:
  // `env`: "NAME=value" entries set on top of this process's environment.
  Client(const std::string& display, std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Client();
  pid_t pid() const { return pid_; }
  // The ids of the windows it announced, waiting for `count` of them.
  std::vector<uint32_t> windows(size_t count);
  // Whether it has ended, waiting for that.
  bool ended();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string read_;
};

// The test clients of tests/clients.
std::vector<std::string> windows_client(const std::string& wm_class, std::vector<std::string> windows);
std::vector<std::string> text_client(const std::string& title, const std::string& text, int times = 1);

// Calls `check` until it is true or 20 s have passed; its last answer.
bool eventually(const std::function<bool()>& check);

// What a window says its process is (_NET_WM_PID), or 0.
pid_t window_pid(const std::string& display, uint32_t window);

// Clicks the left button `count` times at (x, y) of the screen.
void click(const std::string& display, int x, int y, int count);

}  // namespace helper::testing
