// One terminal: a shell in a pseudo-terminal and the emulator screen that the
// agent and the person both read and type into.
//
// Threads: three serve each terminal. The reader moves the shell's output to
// the emulator thread, the only one that touches the emulator; the waiter
// waits for the shell to end. Every other thread reaches the emulator through
// messages answered in order with the output. State other threads read lives
// in `Shared`, under the terminal's one state lock, with a condition variable
// (`wake`) notified after each output chunk and when the shell ends.
//
// Lock order: the registry's announcing lock, its map lock, then a
// terminal's state lock, then the notification sink's lock. The other locks
// are leaves: `writer` (typed input and the emulator's answers), `master`
// (resizing) and `killer` (signalling the shell, and reaping it, so that no
// signal ever reaches a process that took over a reaped pid).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "json.hpp"
#include "pty/pty.hpp"
#include "surfaces/commands.hpp"
#include "surfaces/status.hpp"

namespace tillerd::surfaces {

using Clock = std::chrono::steady_clock;

// A terminal's mutable state; read and changed only under its state lock.
struct Shared {
  std::string title;                       // as a program last set it, cut; empty when none
  std::optional<std::string> controller;   // the actor allowed to type and resize
  std::optional<std::string> handed_from;  // whom control was last taken from
  std::optional<std::string> command;      // the running command's line, from its start mark
  std::optional<std::string> cwd;          // the shell's folder, from the last end mark
  std::optional<std::pair<int32_t, std::string>> last;  // exit code and output of the last command; taken by run_command
  std::optional<program::Status> status;   // the program status the terminal shows
  std::optional<int32_t> exit_code;        // of the last finished command
  Clock::time_point last_output;           // when the last chunk was processed
  uint64_t seq = 0;                        // output chunks processed
  uint64_t finished = 0;                   // command-end marks processed
  uint16_t cols = 120;
  uint16_t rows = 40;
  bool streaming = false;  // chunks go out as "surface/output"
  bool ended = false;      // the shell has exited
  bool prompt = false;     // a prompt-end mark, and no command-start mark since
  bool running = false;    // a command runs, or run_command reserved the terminal

  // Allowed when nobody or `by` controls the terminal; else "someone else
  // controls this terminal now: read it, and wait until they hand it back".
  Status controls(const std::string& by) const;
};

class Terminal {
 public:
  // The state under its lock; wait on wake() with `lock`.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    Shared& state;
    Shared* operator->() { return &state; }
    Shared& operator*() { return state; }
  };

  Terminal(std::string id, std::optional<std::string> name, uint64_t opened_at, bool commands_only,
           bool integrated, Shared initial, std::unique_ptr<pty::Pty> pty, pid_t shell);

  const std::string& id() const { return id_; }
  const std::optional<std::string>& name() const { return name_; }
  uint64_t opened_at() const { return opened_at_; }
  bool commands_only() const { return commands_only_; }
  bool integrated() const { return integrated_; }

  Locked shared();
  std::condition_variable& wake() { return wake_; }

  // Types bytes into the terminal, all of them. With a deadline, a program
  // that does not read its input makes the write fail at the deadline
  // instead of blocking for ever. I/O errors come back as they are.
  Status write(std::string_view bytes, std::optional<Clock::time_point> deadline = std::nullopt);

  // The title rule, from a state the caller holds locked.
  std::string title(const Shared& state) const;
  // The terminal description (keys "id", "kind", "title", "status", "cols",
  // "rows", "openedAt", "controller", "handedFrom", "running").
  Json describe();
  // The description with "screen" (the last max(lines, rows) lines as plain
  // text) and "exitCode" once a command has finished; "the terminal closed"
  // once the emulator thread has ended.
  Result<Json> read(size_t lines);
  // Renders the whole screen with VT sequences and turns streaming on, at
  // one point of the output's order: every chunk after the answered seq, and
  // none before it, goes out as "surface/output". "the terminal closed" once
  // the emulator thread has ended.
  Result<std::pair<std::string, uint64_t>> attach();

  // The emulator's answers to the program: written only as far as they fit
  // at once, so that the emulator thread never waits on the program.
  void write_back(std::string_view bytes);
  // Sends SIGHUP to the shell; an I/O error once it has ended.
  Status hang_up();
  // Once the shell was asked to end: when it has not ended a moment later,
  // signals it again; when it still runs after the grace time (it ignores
  // the signal), hangs up the pseudo-terminal as closing a window would; and
  // when even that does not end it, kills the shell's process group and the
  // one in the terminal's foreground. A closed terminal always goes.
  static void end_later(std::shared_ptr<Terminal> terminal);
  // How long end_later() takes at most to send its last signal.
  static std::chrono::milliseconds ending_time();
  // Resizes the pseudo-terminal.
  Status resize_pty(uint16_t cols, uint16_t rows);
  // Waits for the shell to end, then reaps it.
  void wait_shell();
  // Lets the reader and any waiting writer go: the terminal is done.
  void release_waits() { pty_->wake(); }

  Commands& commands() { return commands_; }
  pty::Pty& pty() { return *pty_; }
  // Bytes of output waiting for the emulator thread.
  size_t backlog() const { return commands_.backlog(); }

 private:
  // SIGKILL to the shell's process group and to `foreground`'s.
  void kill_all(pid_t foreground);

  std::string id_;
  std::optional<std::string> name_;
  uint64_t opened_at_;
  bool commands_only_;
  bool integrated_;
  std::mutex shared_lock_;
  std::condition_variable wake_;
  Shared shared_;
  Commands commands_;
  std::unique_ptr<pty::Pty> pty_;
  // The writer lock, as a flag under a mutex so that taking it can wait
  // until a deadline, or not at all.
  std::mutex writer_gate_;
  std::condition_variable writer_free_;
  bool writing_ = false;
  std::mutex master_;
  std::mutex killer_;
  pid_t shell_;
  bool reaped_ = false;  // under killer_
};

}  // namespace tillerd::surfaces
