/*
 * Runs the three threads of a terminal. own() drives an Emulator that serves the terminal's
 * command queue one message at a time. read_output() moves pseudo-terminal reads into that queue,
 * and wait_shell() reaps the shell and reports it to the registry. Each output chunk feeds the
 * screen, the mark parser and the program reports, then updates Shared under the state lock, wakes
 * waiters, is streamed if a session attached, and is announced when the title or running changed.
 * When the loop ends, the queue is closed and drained.
 */
#include "surfaces/threads.hpp"

#include <memory>
#include <vector>

#include "emulator/screen.hpp"
#include "log.hpp"
#include "surfaces/format.hpp"
#include "surfaces/reports.hpp"
#include "surfaces/surfaces.hpp"
#include "text.hpp"

namespace tillerd::surfaces {
namespace {

using integration::Mark;

// Marks apply in the order they came, so a Started then an Ended in one chunk leaves running
// false, command empty and finished raised by one.
void apply(Shared& state, std::vector<Mark>& marks) {
  for (auto& mark : marks) {
    if (std::holds_alternative<Mark::Prompt>(mark.value)) {
      state.prompt = true;
    } else if (auto* started = std::get_if<Mark::Started>(&mark.value)) {
      state.prompt = false;
      state.running = true;
      state.command = std::move(started->command);
    } else if (auto* ended = std::get_if<Mark::Ended>(&mark.value)) {
      state.running = false;
      state.command.reset();
      state.finished += 1;
      state.exit_code = ended->exit_code;
      // exit_code is kept apart from last, because run_command takes last away.
      state.last = std::pair{ended->exit_code, std::move(ended->output)};
    } else if (auto* cwd = std::get_if<Mark::Cwd>(&mark.value)) {
      state.cwd = std::move(cwd->folder);
    }
  }
}

class Emulator {
 public:
  Emulator(std::shared_ptr<Terminal> terminal, integration::Marks marks, std::shared_ptr<SinkSlot> sink,
           std::function<void()> changed)
      : terminal_(std::move(terminal)), marks_(std::move(marks)), sink_(std::move(sink)), changed_(std::move(changed)) {}

  // The screen starts at the size in Shared; later sizes come only through Resize messages.
  Status run() {
    uint16_t cols, rows;
    {
      auto state = terminal_->shared();
      cols = state->cols;
      rows = state->rows;
    }
    emulator::Screen::Callbacks callbacks;
    callbacks.write_back = [this](std::string_view bytes) { terminal_->write_back(bytes); };
    callbacks.title = [this](std::string_view raw) { reports_.title_set(raw); };
    callbacks.status = [this](const emulator::ProgramReport& report) { reports_.status_reported(report); };
    auto screen = emulator::Screen::create(cols, rows, std::move(callbacks));
    // A failed screen creation ends the thread with that error, and own() then closes the
    // terminal.
    if (!screen) return std::move(screen).error();
    screen_ = std::move(*screen);

    // receive() answers nothing once the queue is closed, which ends the loop without an error.
    while (auto command = terminal_->commands().receive()) {
      if (std::holds_alternative<Command::Stop>(command->value)) return {};
      auto served = std::visit([this](auto& message) { return serve(message); }, command->value);
      // Any failing message ends the emulator thread; own() then closes the terminal.
      if (!served) return served;
    }
    return {};
  }

 private:
  Status serve(Command::Output& output) {
    // A chunk the emulator rejects is only logged; its marks and sequence number still count.
    if (auto fed = screen_->feed(output.bytes); !fed) {
      log::debug(log::target::surfaces, "terminal {}: {}", terminal_->id(), fed.error().short_form());
    }
    auto marks = marks_.feed(output.bytes);
    bool reported = reports_.take_changed();
    // Only this thread turns streaming on (at an attach), so a chunk that is
    // not streamed now will not be by the time the state is locked; one that
    // is may stop meanwhile, and its encoding is then wasted. Either way the
    // encoding is done with no lock held.
    std::string data;
    if (terminal_->shared()->streaming) data = text::base64(output.bytes);
    Sink sink;
    Json note;
    bool changed;
    {
      // The title is taken before the marks are applied, so that a change can be seen. Example: a
      // Started mark for "make", with no program title, changes the title from the folder name to
      // "make" and running from false to true, which announces a change.
      auto state = terminal_->shared();
      std::string title = terminal_->title(*state);
      bool running = state->running;
      // seq counts every chunk, streamed or not, so the seq answered by an attach places it in the
      // output.
      state->seq += 1;
      state->last_output = Clock::now();
      apply(*state, marks);
      if (state->streaming) {
        note = SinkSlot::notification(
            "surface/output", Json{{"surface", terminal_->id()}, {"seq", state->seq}, {"data", std::move(data)}});
        // The sink is copied under the lock but called after it is released, keeping the sink lock
        // out of the state lock's scope.
        sink = sink_->current();
      }
      if (reported) {
        state->title = reports_.title;
        state->status = reports_.records.summary();
        changed = true;
      } else {
        changed = terminal_->title(*state) != title || state->running != running;
      }
    }
    terminal_->wake().notify_all();
    // Chunks go out in order, as this thread alone sends them. A session that
    // takes them slowly makes this thread wait here, and the program behind
    // it, but holds up no one who reads the terminal's state.
    if (sink) (void)sink(std::move(note));
    // Called with no state lock held, as announcing requires.
    if (changed) changed_();
    return {};
  }

  Status serve(Command::Attach& attach) {
    auto screen = format(*screen_, true);
    if (!screen) return std::move(screen).error();
    // Streaming is turned on and seq read under one lock on the only thread that serves chunks, so
    // the next chunk is seq+1 and goes out.
    auto state = terminal_->shared();
    state->streaming = true;
    attach.reply.send({std::move(*screen), state->seq});
    return {};
  }

  Status serve(Command::Read& read) {
    auto text = format(*screen_, false, read.lines);
    if (!text) return std::move(text).error();
    read.reply.send(std::move(*text));
    return {};
  }

  // Shared takes the new size only once the screen accepted it; a failure ends the thread.
  Status serve(Command::Resize& resize) {
    if (auto done = screen_->resize(resize.cols, resize.rows); !done) return done;
    auto state = terminal_->shared();
    state->cols = resize.cols;
    state->rows = resize.rows;
    return {};
  }

  // Never reached, since run() returns on Stop, but it lets the generic visit cover every
  // alternative.
  Status serve(Command::Stop&) { return {}; }

  std::shared_ptr<Terminal> terminal_;
  integration::Marks marks_;
  std::shared_ptr<SinkSlot> sink_;
  std::function<void()> changed_;
  Reports reports_;
  std::unique_ptr<emulator::Screen> screen_;
};

}  // namespace

void own(std::shared_ptr<Terminal> terminal, integration::Marks marks, std::shared_ptr<SinkSlot> sink,
         std::function<void()> changed, std::shared_ptr<Surfaces> surfaces) {
  Status ended = Emulator(terminal, std::move(marks), std::move(sink), std::move(changed)).run();
  // Whatever is still queued is dropped: waiting callers learn that the
  // terminal closed, and the reader stops.
  Commands& commands = terminal->commands();
  // Closing before draining makes every later send fail, so waiting callers get "the terminal
  // closed".
  commands.close();
  while (commands.receive()) {
  }
  // Only a failed emulator closes the terminal here; a Stop does not.
  if (!ended) {
    log::warn(log::target::surfaces, "terminal {}: {}", terminal->id(), ended.error().short_form());
    (void)surfaces->close(terminal->id());
  }
}

void read_output(std::shared_ptr<Terminal> terminal) {
  std::vector<char> buffer(65536);
  for (;;) {
    size_t n = terminal->pty().read(buffer.data(), buffer.size());
    // A zero-length read means the pseudo-terminal is done or woken; a failed send means the queue
    // is closed.
    if (n == 0) break;
    if (!terminal->commands().send_output(std::string(buffer.data(), n))) break;
  }
}

void wait_shell(std::shared_ptr<Terminal> terminal, std::shared_ptr<Surfaces> surfaces) {
  // Reaps first, so the registry learns of the end only once the pid can no longer be signalled.
  terminal->wait_shell();
  surfaces->ended(terminal);
}

}  // namespace tillerd::surfaces
