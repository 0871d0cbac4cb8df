#include "surfaces/terminal.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "test_time.hpp"

namespace tillerd::surfaces {

Status Terminal::write(std::string_view bytes, std::optional<Clock::time_point> deadline) {
  {
    std::unique_lock gate(writer_gate_);
    auto free = [&] { return !writing_; };
    if (!deadline) {
      writer_free_.wait(gate, free);
    } else if (!writer_free_.wait_until(gate, *deadline, free)) {
      return Error("the program in the terminal isn't reading its input");
    }
    writing_ = true;
  }
  Status written = pty_->write(bytes, deadline);
  {
    std::lock_guard gate(writer_gate_);
    writing_ = false;
  }
  writer_free_.notify_one();
  return written;
}

void Terminal::write_back(std::string_view bytes) {
  {
    std::lock_guard gate(writer_gate_);
    if (writing_) return;  // typing is under way: the answer is dropped, never waited for
    writing_ = true;
  }
  (void)pty_->write_now(bytes);
  {
    std::lock_guard gate(writer_gate_);
    writing_ = false;
  }
  writer_free_.notify_one();
}

Result<Json> Terminal::read(size_t lines) {
  size_t rows = shared()->rows;
  auto reply = std::make_shared<Channel<std::string>>();
  if (!commands_.send(Command{Command::Read{std::max(lines, rows), ReplyTo<std::string>(reply)}})) {
    return Error("the terminal closed");
  }
  auto screen = reply->receive();
  if (!screen) return Error("receiving on a closed channel").context("the terminal closed");
  Json out = describe();
  out["screen"] = std::move(*screen);
  auto state = shared();
  if (state->exit_code) out["exitCode"] = *state->exit_code;
  return out;
}

Result<std::pair<std::string, uint64_t>> Terminal::attach() {
  using Answer = std::pair<std::string, uint64_t>;
  auto reply = std::make_shared<Channel<Answer>>();
  if (!commands_.send(Command{Command::Attach{ReplyTo<Answer>(reply)}})) return Error("the terminal closed");
  auto answer = reply->receive();
  if (!answer) return Error("receiving on a closed channel").context("the terminal closed");
  return std::move(*answer);
}

Status Terminal::hang_up() {
  std::lock_guard lock(killer_);
  if (reaped_) return Error::system(ESRCH);
  if (::kill(shell_, SIGHUP) != 0) return Error::last();
  return {};
}

namespace {

// bash misses a hang-up signal that comes while it gets ready to read a key,
// and takes a second one at once.
constexpr std::chrono::milliseconds second_hang_up{250};
// Time for a program to end on its hang-up (save, clean up), and then for
// the programs to end once the terminal itself hung up.
std::chrono::milliseconds grace() { return scaled_for_tests(std::chrono::milliseconds(2000)); }
std::chrono::milliseconds last_grace() { return scaled_for_tests(std::chrono::milliseconds(1000)); }

}  // namespace

std::chrono::milliseconds Terminal::ending_time() { return second_hang_up + grace() + last_grace(); }

void Terminal::kill_all(pid_t foreground) {
  std::lock_guard lock(killer_);
  // Until the shell is reaped its pid, and so its group's id, stays ours.
  if (reaped_) return;
  (void)::kill(-shell_, SIGKILL);
  if (foreground > 0 && foreground != shell_) (void)::kill(-foreground, SIGKILL);
}

void Terminal::end_later(std::shared_ptr<Terminal> terminal) {
  try {
    std::thread([self = std::move(terminal)] {
      auto ended_within = [&](std::chrono::milliseconds time) {
        auto state = self->shared();
        return self->wake().wait_for(state.lock, time, [&] { return state->ended; });
      };
      if (ended_within(second_hang_up)) return;
      (void)self->hang_up();
      if (ended_within(grace())) return;
      pid_t foreground;
      {
        std::lock_guard lock(self->master_);
        foreground = self->pty_->foreground();
        self->pty_->hang_up();
      }
      if (ended_within(last_grace())) return;
      self->kill_all(foreground);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread only the first signal asks the shell to end.
  }
}

Status Terminal::resize_pty(uint16_t cols, uint16_t rows) {
  std::lock_guard lock(master_);
  return pty_->resize(cols, rows);
}

void Terminal::wait_shell() {
  // Wait without reaping, then reap under the killer lock: until then the
  // pid stays ours, and hang_up() can never signal a stranger.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(shell_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(killer_);
  int status = 0;
  while (::waitpid(shell_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace tillerd::surfaces
