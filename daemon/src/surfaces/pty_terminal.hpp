// A terminal whose shell runs in a pseudo-terminal of ours: the writing end
// and the resizing of the controlling side, the handle that hangs up the
// shell, and the queue to the emulator thread.
//
// Locks, each a leaf: `writer` (typed input and the emulator's answers),
// `master` (resizing) and `killer` (signalling the shell, and reaping it, so
// that no signal ever reaches a process that took over a reaped pid).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "pty/pty.hpp"
#include "surfaces/commands.hpp"
#include "surfaces/terminal.hpp"

namespace tillerd::surfaces {

class PtyTerminal final : public Terminal {
 public:
  PtyTerminal(std::string id, std::optional<std::string> name, uint64_t opened_at, bool commands_only,
              bool integrated, Shared initial, std::unique_ptr<pty::Pty> pty, pid_t shell);

  tillerd::Status write(std::string_view bytes, std::optional<Clock::time_point> deadline = std::nullopt) override;
  Result<Json> read(size_t lines) override;
  Result<std::pair<std::string, uint64_t>> attach() override;

  // The emulator's answers to the program: written only as far as they fit
  // at once, so that the emulator thread never waits on the program.
  void write_back(std::string_view bytes);
  // Sends SIGHUP to the shell; an I/O error once it has ended.
  tillerd::Status hang_up();
  // Once the shell was asked to end: when it has not ended a moment later,
  // signals it again; when it still runs after the grace time (it ignores
  // the signal), hangs up the pseudo-terminal as closing a window would; and
  // when even that does not end it, kills the shell's process group and the
  // one in the terminal's foreground. A closed terminal always goes.
  static void end_later(std::shared_ptr<PtyTerminal> terminal);
  // How long end_later() takes at most to send its last signal.
  static std::chrono::milliseconds ending_time();
  // Resizes the pseudo-terminal.
  tillerd::Status resize_pty(uint16_t cols, uint16_t rows);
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
