// Running a command in the caller's own terminal: pick (or open) a terminal
// of the caller's and reserve it, wait for its prompt, type the command,
// wait for its end mark up to the timeout, and render what it printed.
//
// The reservation is the terminal's `running` flag, set under its state
// lock so that concurrent calls pick different terminals. The command's end
// mark clears it; so does every failure before the command was typed,
// except in a terminal this call opened and closes again. A command still
// running at the timeout keeps it until its end mark.
#include <fmt/format.h>

#include <cstdlib>

#include "shell/script.hpp"
#include "surfaces/scratch.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces/typed.hpp"
#include "test_time.hpp"

namespace tillerd::surfaces {
namespace {

constexpr std::string_view commands_name = "Ostrel's commands";
constexpr int prompt_seconds = 30;
constexpr std::chrono::milliseconds prompt_poll{50};
constexpr std::chrono::milliseconds end_poll{100};

// How long a shell may take to show its prompt: 30 s, divided by
// TILLERD_TEST_TIME_SCALE when a test sets it above 0.
Clock::duration prompt_wait() {
  return scaled_for_tests(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(prompt_seconds)));
}

struct Reserved {
  std::shared_ptr<Terminal> terminal;
  bool fresh = false;  // opened by this call
};

Result<Reserved> reserve_named(Surfaces& surfaces, const std::string& by, const std::string& id) {
  auto terminal = surfaces.terminal(id);
  if (!terminal) return std::move(terminal).error();
  auto locked = (*terminal)->shared();
  if (auto allowed = locked->controls(by); !allowed) return std::move(allowed).error();
  if (locked->running) {
    return Error(fmt::format("terminal {} is running something: wait for it or stop it with the terminal tool", id));
  }
  locked->running = true;
  return Reserved{std::move(*terminal), false};
}

Result<Reserved> reserve_own(Surfaces& surfaces, const std::string& by, const std::string& cwd) {
  for (;;) {
    if (auto found = surfaces.reserve_for(by)) return Reserved{std::move(found), false};
    Open request;
    request.cwd = cwd;
    request.by = by;
    request.name = std::string(commands_name);
    request.plain = true;
    auto opened = surfaces.open(request);
    if (!opened) return std::move(opened).error();
    auto id = opened->find("id");
    auto terminal = surfaces.terminal(id != opened->end() && id->is_string() ? id->get<std::string>() : "");
    if (!terminal) return std::move(terminal).error();
    {
      auto locked = (*terminal)->shared();
      if (!locked->running) {
        locked->running = true;
        return Reserved{std::move(*terminal), true};
      }
    }
    // Another call of the same caller took the new terminal between its
    // opening and now; it keeps it, and this call looks again.
  }
}

void release(Terminal& terminal) {
  auto locked = terminal.shared();
  locked->running = false;
}

}  // namespace

Result<CommandRun> Surfaces::run_command(const std::string& by, const std::string& command,
                                         const std::optional<std::string>& terminal_id, const std::string& cwd,
                                         std::chrono::milliseconds timeout) {
  // The caller may be a holder's peer that never asked the hidden shell.
  if (auto fits = shell::runnable(command); !fits) return std::move(fits).error();
  if (no_marks) return CommandRun(CommandUnmarked{});

  auto reserved = terminal_id ? reserve_named(*this, by, *terminal_id) : reserve_own(*this, by, cwd);
  if (!reserved) return std::move(reserved).error();
  auto& terminal = *reserved->terminal;
  const std::string& id = terminal.id();

  // The prompt.
  uint64_t finished = 0;
  {
    auto start = Clock::now();
    auto wait = prompt_wait();
    auto locked = terminal.shared();
    while (!locked->prompt) {
      if (locked->ended || Clock::now() - start >= wait) {
        if (!reserved->fresh) {
          locked->running = false;
          return CommandRun(CommandUnmarked{});
        }
        // A terminal opened here is closed again. It stays reserved until
        // its shell has gone, so that no call takes it up as it dies.
        locked.lock.unlock();
        (void)close(id);
        if (terminal.integrated()) {
          return Error(fmt::format("the shell showed no prompt within {} s, so the command didn't run: run it again",
                                   prompt_seconds));
        }
        no_marks = true;
        return CommandRun(CommandUnmarked{});
      }
      terminal.wake().wait_for(locked.lock, prompt_poll);
    }
    finished = locked->finished;
  }

  // A shell that stops reading its input fails the write instead of holding
  // this call for ever; the terminal is free again either way.
  if (auto wrote = terminal.write(typed(command) + "\r", Clock::now() + prompt_wait()); !wrote) {
    release(terminal);
    return std::move(wrote).error();
  }

  // The end mark.
  std::pair<int32_t, std::string> last;
  std::optional<std::string> pwd;
  {
    auto start = Clock::now();
    auto locked = terminal.shared();
    while (locked->finished == finished) {
      if (locked->ended || Clock::now() - start >= timeout) return CommandRun(CommandRunning{id});
      terminal.wake().wait_for(locked.lock, end_poll);
    }
    if (locked->last) last = std::move(*locked->last);
    locked->last.reset();
    pwd = locked->cwd;
  }

  auto output = rendered_output(last.second);
  if (!output) return std::move(output).error();
  return CommandRun(CommandEnded{id, last.first, std::move(*output), std::move(pwd)});
}

}  // namespace tillerd::surfaces
