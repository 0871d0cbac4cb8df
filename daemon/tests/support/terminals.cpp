/*
 * Supports tests that run real terminals. TerminalHome points the environment the daemon's shells
 * inherit at a private folder and puts the old values back when destroyed. Recorder collects every
 * message a sink receives under a shared mutex and wakes whoever waits on it. read_until and
 * wait_state block on the terminal's wake condition over its locked shared state, so they return
 * as soon as something changes rather than after a fixed time. gone and close_all poll the
 * registry and weak pointers, so a test ends only once every terminal and its threads have let go.
 */
#include "terminals.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "process.hpp"

namespace tillerd::testing {

// With PATH unset the search falls back to /usr/bin:/bin.
std::optional<std::string> TerminalHome::find_shell(const std::string& shell) {
  const char* path = std::getenv("PATH");
  return process::find(shell, path ? path : "/usr/bin:/bin");
}

// home_ is built from folder_, which the class declares first, so the folder already exists here.
TerminalHome::TerminalHome(const std::string& shell_path) : home_(folder_.path() + "/home") {
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(folder_.path() + "/tmp");
  std::vector<std::pair<std::string, std::optional<std::string>>> set = {
      {"HOME", home_}, {"TMPDIR", folder_.path() + "/tmp"}, {"USER", "tester"}, {"SHELL", shell_path},
      {"ZDOTDIR", std::nullopt}, {"HISTFILE", folder_.path() + "/history"}};
  // Each old value is saved before it is overwritten; an unset one is kept as nullopt so that the
  // destructor unsets it rather than setting it empty.
  for (const auto& [name, value] : set) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

TerminalHome::~TerminalHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// The lambda holds copies of the shared pointers, so a sink the registry keeps stays usable after
// its Recorder is destroyed. It notifies after letting go of the lock and always answers true.
surfaces::Sink Recorder::sink() {
  return [mutex = mutex_, arrived = arrived_, seen = seen_](Json message) {
    {
      std::lock_guard lock(*mutex);
      seen->push_back(std::move(message));
    }
    arrived->notify_all();
    return true;
  };
}

std::vector<Json> Recorder::params(const std::string& method) {
  std::lock_guard lock(*mutex_);
  std::vector<Json> out;
  for (const auto& message : *seen_) {
    // A message without a method compares as "" and is skipped.
    if (message.value("method", "") == method) out.push_back(message["params"]);
  }
  return out;
}

bool Recorder::wait(const std::function<bool(const std::vector<Json>&)>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(*mutex_);
  // The predicate is checked first, so a condition that already holds returns at once; false only
  // when the limit passes with `done` still false.
  return arrived_->wait_for(lock, limit, [&] { return done(*seen_); });
}

std::optional<Json> read_until(surfaces::Terminal& terminal, const std::string& text, size_t lines,
                               std::chrono::milliseconds limit) {
  // The deadline is checked only after a read, so even a zero limit makes one read.
  auto end = std::chrono::steady_clock::now() + limit;
  Json last;
  for (;;) {
    auto read = terminal.read(lines);
    if (!read) {
      ADD_FAILURE() << "reading the terminal for " << text << " failed: " << read.error().short_form();
      return std::nullopt;
    }
    last = *read;
    if (last["screen"].get<std::string>().find(text) != std::string::npos) return last;
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "the screen never showed " << text << ":\n" << last["screen"].get<std::string>();
      return std::nullopt;
    }
    // Wait for more output rather than spin.
    auto state = terminal.shared();
    // The chunk counter is noted under the lock. The wait ends on a new chunk, the terminal's end
    // or 200 ms, and the loop reads again either way. `state` is destroyed at the end of each
    // pass, releasing its lock before the next read.
    uint64_t seq = state->seq;
    terminal.wake().wait_for(state.lock, 200ms, [&] { return state->seq != seq || state->ended; });
  }
}

bool wait_state(surfaces::Terminal& terminal, const std::function<bool(const surfaces::Shared&)>& done,
                std::chrono::milliseconds limit) {
  auto state = terminal.shared();
  return terminal.wake().wait_for(state.lock, limit, [&] { return done(*state); });
}

bool gone(surfaces::Surfaces& surfaces, const std::string& id, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (surfaces.terminal(id)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Weak pointers are kept so that this function does not itself keep a terminal alive. The close
// result is ignored because the shell may already have exited.
void close_all(surfaces::Surfaces& surfaces) {
  std::vector<std::weak_ptr<surfaces::Terminal>> records;
  for (const auto& described : surfaces.list()) {
    std::string id = described["id"];
    if (auto terminal = surfaces.terminal(id)) records.push_back(*terminal);
    (void)surfaces.close(id);
    EXPECT_TRUE(gone(surfaces, id)) << id << " never went";
  }
  // Its threads let go of each terminal as they end: after this no thread
  // of these terminals reads the environment the next test changes.
  auto end = std::chrono::steady_clock::now() + 60s;
  for (const auto& record : records) {
    while (!record.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(record.expired()) << "a terminal's thread never ended";
  }
}

}  // namespace tillerd::testing
