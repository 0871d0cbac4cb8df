// The registry of one process's terminals: opens them, finds them by id,
// resizes and closes them, drops them when their shell ends, and announces
// every change as "surfaces/changed" through the notification sink. The
// daemon keeps one when it holds its terminals itself; the holder keeps one
// for all the terminals it holds.
//
// Threads: every operation blocks and may be called from any thread. Locks:
// the announcing lock (held while a "surfaces/changed" is built and sent, so
// lists go out in order), the map lock, then a terminal's state lock, then
// the sink lock; the descriptions of a listing are built after the map lock
// is released. Announce changes with no terminal's state lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"
#include "integration/marks.hpp"
#include "json.hpp"
#include "surfaces/command_run.hpp"
#include "surfaces/sink.hpp"
#include "surfaces/terminal.hpp"

namespace tillerd::surfaces {

// A request to open a terminal.
struct Open {
  // (Every member has an initializer, so that designated initializers may
  // leave any of them out.)
  std::optional<std::string> cwd{};      // "~" and "~/..." mean the home folder
  std::optional<std::string> command{};  // typed once the shell starts
  std::optional<uint16_t> cols{};
  std::optional<uint16_t> rows{};
  std::optional<std::string> by{};       // becomes the controller
  std::optional<std::string> name{};     // a fixed name; never read from JSON
  bool plain = false;                  // opened for commands; never read from JSON

  // Reads "cwd", "command", "cols", "rows" and "by" (all optional, unknown
  // keys ignored), with the JSON reader's messages for "struct Open".
  static Result<Open> from(const Json& value);
};

class Surfaces : public std::enable_shared_from_this<Surfaces> {
 public:
  static std::shared_ptr<Surfaces> make();
  ~Surfaces();

  // Opens a terminal and answers its description.
  Result<Json> open(const Open& request);
  // The terminal, or "there is no terminal {}: it was closed or its shell exited".
  Result<std::shared_ptr<Terminal>> terminal(const std::string& id);
  // The descriptions of all terminals, in id order.
  Json list();
  // Sends "surfaces/changed" with the list.
  void changed();
  // Hangs up the terminal's shell; it leaves the registry once the shell has
  // ended. A shell that ignores the hang-up is killed after a grace time,
  // with the programs in the terminal's foreground.
  Status close(const std::string& id);
  // Closes the terminal and waits until it has left the registry, at most a
  // moment past its programs' killing; answers whether it has gone.
  Result<bool> end(const std::string& id);
  // Called by a terminal's waiter when its shell has ended.
  void ended(const std::shared_ptr<Terminal>& terminal);
  // Resizes the emulator and the pseudo-terminal; the callers clamp.
  Status resize(Terminal& terminal, uint16_t cols, uint16_t rows);
  // A session opened: notifications go to `sink`, starting with the list.
  void connected(Sink sink);
  // The session ended: notifications are dropped and no terminal streams.
  void disconnected();

  // Sends one notification through the sink, if one is connected.
  void notify(const std::string& method, Json params);

  // For commands in terminals: under the map lock, the first terminal in id
  // order opened for commands, not running, not ended and controlled by
  // exactly `by`, marked running; nothing when there is none.
  std::shared_ptr<Terminal> reserve_for(const std::string& by);
  // Runs a command in the caller's own terminal (commands in terminals).
  Result<CommandRun> run_command(const std::string& by, const std::string& command,
                                 const std::optional<std::string>& terminal, const std::string& cwd,
                                 std::chrono::milliseconds timeout);
  // Answers one person-side "surfaces/" request.
  Result<Json> request(const std::string& method, const Json& params);

  // Set once this computer's shell turned out to mark no commands.
  std::atomic<bool> no_marks{false};

 private:
  Surfaces();
  struct Inside;
  class Reservation;
  Status start_threads(const std::shared_ptr<Terminal>& terminal, integration::Marks marks);
  std::unique_ptr<Inside> inside_;  // the map, the sink and the id counter
};

}  // namespace tillerd::surfaces
