#include "surfaces/surfaces.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "integration/program.hpp"
#include "integration/shell.hpp"
#include "log.hpp"
#include "path.hpp"
#include "process.hpp"
#include "record.hpp"
#include "shell/script.hpp"
#include "surfaces/ids.hpp"
#include "line.hpp"
#include "surfaces/terminal.hpp"
#include "surfaces/threads.hpp"

namespace tillerd::surfaces {
namespace {

using record::Kind;

const record::Shape open_shape{"struct Open",
                               {{"cwd", Kind::text, false},
                                {"command", Kind::text, false},
                                {"cols", Kind::u16, false},
                                {"rows", Kind::u16, false},
                                {"by", Kind::text, false}},
                               false};

// "~" and "~/..." name the home folder; "~alice" is "alice" inside it, never
// another user's home.
std::string starting_folder(const std::optional<std::string>& cwd) {
  if (!cwd) return path::home();
  if (!cwd->starts_with('~')) return *cwd;
  std::string_view rest = std::string_view(*cwd).substr(1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest.empty() ? path::home() : path::join(path::home(), rest);
}

bool is_folder(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void set_variable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name + "="); });
  env.push_back(name + "=" + value);
}

// Starts a detached thread; the system may refuse one.
Status start(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return Error(e.what()).context("couldn't start the terminal's threads");
  }
}

// The size a terminal opens at: the one asked for within bounds, else 120x40.
struct Size {
  uint16_t cols;
  uint16_t rows;
};

Size size_of(const Open& request) {
  return {request.cols ? std::clamp<uint16_t>(*request.cols, 10, 500) : uint16_t{120},
          request.rows ? std::clamp<uint16_t>(*request.rows, 4, 300) : uint16_t{40}};
}

// The folder the shell starts in, which must be one.
Result<std::string> folder_of(const Open& request) {
  // A NUL byte would cut the folder's path short and start the shell elsewhere.
  if (request.cwd && request.cwd->find('\0') != std::string::npos) {
    return Error("cwd holds a NUL byte, which no folder name can hold: remove it");
  }
  std::string folder = starting_folder(request.cwd);
  if (!is_folder(folder)) return Error(folder + " isn't a folder");
  return folder;
}

// The moment a terminal opens, as an id is made from it and as it is shown;
// a clock before 1970 reads as 1970.
struct Moment {
  uint64_t nanoseconds;
  uint64_t milliseconds;
};

Moment moment() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return {0, 0};
  return {static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count())};
}

// Our environment, with what the shell integration sets and what tells
// programs which terminal they run in.
std::vector<std::string> shell_environment(const integration::ShellStart& shell, const std::string& id, bool plain) {
  std::vector<std::string> env = process::environment();
  for (const auto& [name, value] : shell.command.env) set_variable(env, name, value);
  set_variable(env, "TERM", "xterm-256color");
  set_variable(env, "COLORTERM", "truecolor");
  set_variable(env, "TERM_PROGRAM", "Ostrel");
  set_variable(env, "OSTREL_SURFACE", id);
  if (!std::getenv("LANG")) set_variable(env, "LANG", "en_US.UTF-8");
  if (plain) {
    for (const char* pager : {"PAGER", "GIT_PAGER", "MANPAGER"}) set_variable(env, pager, "cat");
  }
  return env;
}

// The shell leads a session of its own, with the terminal as its
// controlling terminal.
Result<pid_t> start_shell(const integration::ShellStart& shell, std::vector<std::string> env,
                          const std::string& folder, int subordinate) {
  process::Spawn launch;
  launch.argv = {shell.command.program};
  launch.argv.insert(launch.argv.end(), shell.command.args.begin(), shell.command.args.end());
  launch.env = std::move(env);
  launch.cwd = folder;
  launch.in = launch.out = launch.err = subordinate;
  launch.new_session = true;
  launch.controlling_terminal = subordinate;
  return process::spawn(launch);
}

}  // namespace

struct Surfaces::Inside {
  // Taken around building and sending each "surfaces/changed", before the
  // map lock: lists go out in the order they were built, so an older list
  // never follows a newer one, and a terminal's own changes are never
  // announced after its removal was.
  std::mutex announce;
  std::mutex lock;  // the map lock
  std::map<std::string, std::shared_ptr<Terminal>> terminals;
  std::set<std::string> opening;  // ids given to terminals not registered yet
  std::atomic<uint64_t> next_id{0};
  std::shared_ptr<SinkSlot> sink = std::make_shared<SinkSlot>();

  // Whether `terminal` is (still) the one registered under its id.
  bool holds(const Terminal* terminal) {
    std::lock_guard hold(lock);
    auto found = terminals.find(terminal->id());
    return found != terminals.end() && found->second.get() == terminal;
  }
};

// An id held for a terminal while it opens, so no other terminal opening at
// the same time takes it; it is let go once the terminal is registered under
// it, or failed to open.
class Surfaces::Reservation {
 public:
  Reservation(Inside& inside, uint64_t nanoseconds) : inside_(inside) {
    std::lock_guard lock(inside_.lock);
    id_ = free_id(nanoseconds, inside_.next_id, [&](const std::string& id) {
      return inside_.terminals.contains(id) || inside_.opening.contains(id);
    });
    inside_.opening.insert(id_);
  }
  ~Reservation() {
    std::lock_guard lock(inside_.lock);
    inside_.opening.erase(id_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  const std::string& id() const { return id_; }

 private:
  Inside& inside_;
  std::string id_;
};

Result<Open> Open::from(const Json& value) {
  auto f = record::read(value, open_shape);
  if (!f) return std::move(f).error();
  Open open;
  open.cwd = f->optional_text("cwd");
  open.command = f->optional_text("command");
  if (auto cols = f->optional_u64("cols")) open.cols = static_cast<uint16_t>(*cols);
  if (auto rows = f->optional_u64("rows")) open.rows = static_cast<uint16_t>(*rows);
  open.by = f->optional_text("by");
  return open;
}

Surfaces::Surfaces() : inside_(std::make_unique<Inside>()) {}
Surfaces::~Surfaces() = default;
std::shared_ptr<Surfaces> Surfaces::make() { return std::shared_ptr<Surfaces>(new Surfaces()); }

Result<Json> Surfaces::open(const Open& request) {
  Size size = size_of(request);
  auto folder = folder_of(request);
  if (!folder) return std::move(folder).error();
  // The line editor drops a NUL byte and runs what follows it: refused as
  // the hidden shell refuses it, before anything opens.
  if (request.command) {
    if (auto fits = shell::runnable(*request.command); !fits) return std::move(fits).error();
  }
  Moment opened = moment();
  Reservation id(*inside_, opened.nanoseconds);

  auto pair = pty::Pty::open(size.cols, size.rows);
  if (!pair) return std::move(pair).error().context("couldn't open a terminal");
  auto [pty, subordinate] = std::move(*pair);
  integration::ShellStart shell = integration::shell(integration::program());
  auto pid = start_shell(shell, shell_environment(shell, id.id(), request.plain), *folder, subordinate);
  process::close(subordinate);
  if (!pid) return std::move(pid).error().context("couldn't start the shell");

  Shared initial;
  initial.controller = request.by;
  initial.cols = size.cols;
  initial.rows = size.rows;
  initial.last_output = Clock::now();
  auto terminal = std::make_shared<Terminal>(id.id(), request.name, opened.milliseconds, request.plain,
                                             shell.integrated(), std::move(initial), std::move(pty), *pid);
  {
    std::lock_guard lock(inside_->lock);
    inside_->terminals.emplace(id.id(), terminal);
  }
  if (Status started = start_threads(terminal, std::move(shell.marks)); !started) return started.error();

  if (request.command && !trimmed(*request.command).empty()) {
    if (auto typed = terminal->write(*request.command + "\r"); !typed) return typed.error();
  }
  changed();
  return terminal->describe();
}

// The emulator, the reader and the waiter. A terminal without its emulator
// or reader is no use: it is hung up, and its waiter takes it away.
Status Surfaces::start_threads(const std::shared_ptr<Terminal>& terminal, integration::Marks marks) {
  auto self = shared_from_this();
  auto announce = [self, key = terminal.get()] {
    std::lock_guard order(self->inside_->announce);
    if (!self->inside_->holds(key)) return;
    self->notify("surfaces/changed", Json{{"surfaces", self->list()}});
  };
  Status started =
      start([terminal, marks = std::move(marks), sink = inside_->sink, announce, self]() mutable {
        own(std::move(terminal), std::move(marks), std::move(sink), std::move(announce), std::move(self));
      });
  if (started) started = start([terminal] { read_output(terminal); });
  if (!started) {
    terminal->commands().close();
    (void)terminal->hang_up();
  }
  if (Status waiting = start([terminal, self] { wait_shell(terminal, self); }); !waiting) {
    (void)terminal->hang_up();
    wait_shell(terminal, self);
    return waiting;
  }
  return started;
}

Result<std::shared_ptr<Terminal>> Surfaces::terminal(const std::string& id) {
  std::lock_guard lock(inside_->lock);
  auto found = inside_->terminals.find(id);
  if (found == inside_->terminals.end()) {
    return Error("there is no terminal " + id + ": it was closed or its shell exited");
  }
  return std::shared_ptr<Terminal>(found->second);
}

Json Surfaces::list() {
  std::vector<std::shared_ptr<Terminal>> all;
  {
    std::lock_guard lock(inside_->lock);
    for (const auto& [id, terminal] : inside_->terminals) all.push_back(terminal);
  }
  Json out = Json::array();
  for (const auto& terminal : all) out.push_back(terminal->describe());
  return out;
}

void Surfaces::changed() {
  std::lock_guard order(inside_->announce);
  notify("surfaces/changed", Json{{"surfaces", list()}});
}

Status Surfaces::close(const std::string& id) {
  std::shared_ptr<Terminal> terminal;
  {
    std::lock_guard lock(inside_->lock);
    auto found = inside_->terminals.find(id);
    if (found == inside_->terminals.end()) {
      return Error("there is no terminal " + id + ": it was closed or its shell exited");
    }
    terminal = found->second;
  }
  if (auto signalled = terminal->hang_up(); !signalled) return signalled;
  // A shell can miss the signal, or ignore it.
  Terminal::end_later(terminal);
  return {};
}

Result<bool> Surfaces::end(const std::string& id) {
  auto found = terminal(id);
  if (!found) return std::move(found).error();
  std::shared_ptr<Terminal> closing = std::move(*found);
  if (auto closed = close(id); !closed) return std::move(closed).error();
  // Killed programs end at once, unless the system holds them up.
  auto limit = Terminal::ending_time() + std::chrono::seconds(2);
  {
    auto state = closing->shared();
    if (!closing->wake().wait_for(state.lock, limit, [&] { return state->ended; })) return false;
  }
  // Surfaces::ended() has the terminal out of the registry before it lets go of this lock.
  std::lock_guard order(inside_->announce);
  return true;
}

void Surfaces::ended(const std::shared_ptr<Terminal>& terminal) {
  // All of it under the announcing lock, which Surfaces::end() takes after
  // it saw the terminal ended: by then the terminal is out of the registry.
  std::lock_guard order(inside_->announce);
  terminal->shared()->ended = true;
  terminal->wake().notify_all();
  (void)terminal->commands().send(Command{Command::Stop{}});
  // A background job may keep the pseudo-terminal open: its reader must not
  // wait for an end that never comes.
  terminal->release_waits();
  bool removed;
  {
    std::lock_guard lock(inside_->lock);
    auto found = inside_->terminals.find(terminal->id());
    removed = found != inside_->terminals.end() && found->second.get() == terminal.get();
    if (removed) inside_->terminals.erase(found);
  }
  if (removed) notify("surfaces/changed", Json{{"surfaces", list()}});
}

Status Surfaces::resize(Terminal& terminal, uint16_t cols, uint16_t rows) {
  {
    auto state = terminal.shared();
    if (state->cols == cols && state->rows == rows) return {};
  }
  if (!terminal.commands().send(Command{Command::Resize{cols, rows}})) return Error("the terminal closed");
  if (auto done = terminal.resize_pty(cols, rows); !done) return done;
  changed();
  return {};
}

void Surfaces::connected(Sink sink) {
  inside_->sink->set(std::move(sink));
  changed();
}

void Surfaces::disconnected() {
  inside_->sink->clear();
  std::lock_guard lock(inside_->lock);
  for (const auto& [id, terminal] : inside_->terminals) terminal->shared()->streaming = false;
}

void Surfaces::notify(const std::string& method, Json params) { inside_->sink->notify(method, std::move(params)); }

std::shared_ptr<Terminal> Surfaces::reserve_for(const std::string& by) {
  std::lock_guard lock(inside_->lock);
  for (const auto& [id, terminal] : inside_->terminals) {
    if (!terminal->commands_only()) continue;
    auto state = terminal->shared();
    if (state->running || state->ended || state->controller != by) continue;
    state->running = true;
    return terminal;
  }
  return nullptr;
}

}  // namespace tillerd::surfaces
