// Menu-bar mode: `Background` keeps `tillerd connect` running beside the
// helper, reads its status-report lines, and keeps what the status item and
// its menu show: the link state and the open terminals.
//
// Daemon cycle: not running → launch → running ("connecting") → reports
// move the state → exit → "offline" (or "unlinked" kept) → launch again
// after `wait` seconds (1, 2, 4 … 60; back to 1 on "online" or Resume).
// Pause and Quit end the daemon (SIGTERM, then SIGKILL after a grace
// period) and stop the cycle; the terminals live in the daemon's holder and
// outlive both. At most one launch is scheduled at any time.
//
// Threads: everything runs on the thread of `loop`; nothing here locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "background/desk.hpp"
#include "background/loop.hpp"
#include "background/menu.hpp"
#include "json.hpp"

namespace helper {

using Environment = std::map<std::string, std::string>;

// Where the daemon and its configuration are.
struct Places {
  std::string tillerd;    // the daemon's executable
  std::string link_file;  // the configuration file, which only has to exist

  // "tillerd" in the folder of this executable, and the configuration at
  // TILLERD_CONFIG (set and not empty) or under the account's home folder.
  static Places of_this_process();
};

class Background {
 public:
  // The look of the link file between tries while it is missing.
  static constexpr std::chrono::seconds look_again{10};
  // How long a daemon asked to end may take before it is killed.
  static constexpr std::chrono::seconds grace{10};
  static constexpr double longest_wait = 60;

  // `login_environment` is asked once, on the first launch.
  Background(Loop& loop, Desk& desk, Places places, std::function<Environment()> login_environment);

  // Launches the daemon and shows the status item.
  void start();

  // The menu as it is to open now, and the status item's look.
  Menu fill() const;
  Look look() const;
  // The number of terminals whose program waits for the person.
  int needsYou() const;

  // The menu's actions.
  void act(const MenuItem& item);
  void openTerminal(const std::optional<std::string>& id);
  void openOstrel();
  void pause();
  void resume();
  void quit();

  const std::string& state() const { return state_; }
  double wait() const { return wait_; }
  bool running() const { return tillerd_.has_value(); }

 private:
  void launch();
  void heard(std::string_view line);
  void ended();
  void draw();
  void stop_daemon();
  void launch_after(std::chrono::milliseconds delay);

  Loop& loop_;
  Desk& desk_;
  Places places_;
  std::function<Environment()> compute_login_environment_;
  std::optional<Environment> login_environment_;

  std::optional<pid_t> tillerd_;
  std::string state_ = "connecting";
  tillerd::Json place_ = tillerd::Json::object();
  std::vector<tillerd::Json> terminals_;
  bool paused_ = false;
  bool quitting_ = false;
  double wait_ = 1;
  // Bumped by every scheduled launch, so that only the latest one runs.
  unsigned scheduled_ = 0;
  // Bumped by every start of the daemon, so that a grace period ends only its own.
  unsigned launches_ = 0;
};

// The text shown after "Ostrel Computer: " for a state.
std::string menu_text(const std::string& state);

}  // namespace helper
