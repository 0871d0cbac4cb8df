// Real terminals in tests: a home and private folder of their own with a
// chosen shell, a sink that records notifications, and waits on conditions
// (never on time alone).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "surfaces/sink.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces/terminal.hpp"
#include "temp_folder.hpp"

namespace tillerd::testing {

using namespace std::chrono_literals;

// HOME, TMPDIR (the private folder), USER and SHELL set for terminals that
// this test opens; the old values come back at the end.
class TerminalHome {
 public:
  // `shell` is looked up on PATH; nothing when it is not installed.
  static std::optional<std::string> find_shell(const std::string& shell);
  explicit TerminalHome(const std::string& shell_path);
  ~TerminalHome();

  const std::string& home() const { return home_; }
  const support::TempFolder& folder() const { return folder_; }

 private:
  support::TempFolder folder_;
  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A sink that keeps every notification.
class Recorder {
 public:
  surfaces::Sink sink();
  // The params of every notification with this method so far.
  std::vector<Json> params(const std::string& method);
  // Waits until `done` holds over all notifications so far; it runs under
  // the recorder's lock, so it looks only at what it is given.
  bool wait(const std::function<bool(const std::vector<Json>&)>& done, std::chrono::milliseconds limit = 60s);

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> arrived_ = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::vector<Json>> seen_ = std::make_shared<std::vector<Json>>();
};

// Reads the terminal until its screen shows `text`, and gives that read. A
// read that fails (a terminal whose emulator thread has gone) or a screen
// that never shows the text by the time limit fails the test and gives
// nothing: callers ASSERT on it, so the test stops there.
[[nodiscard]] std::optional<Json> read_until(surfaces::Terminal& terminal, const std::string& text, size_t lines = 0,
                                             std::chrono::milliseconds limit = 60s);

// Waits on the terminal's state until `done` holds.
bool wait_state(surfaces::Terminal& terminal, const std::function<bool(const surfaces::Shared&)>& done,
                std::chrono::milliseconds limit = 60s);

// Waits until the registry holds no terminal with this id.
bool gone(surfaces::Surfaces& surfaces, const std::string& id, std::chrono::milliseconds limit = 60s);

// Closes every terminal and waits for them all to go and for their threads
// to end.
void close_all(surfaces::Surfaces& surfaces);

}  // namespace tillerd::testing
