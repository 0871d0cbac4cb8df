#include "surfaces/type_and_wait.hpp"

#include <algorithm>
#include <chrono>

#include "surfaces/keys.hpp"
#include "surfaces/surfaces.hpp"

namespace tillerd::surfaces {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t default_seconds = 30;
constexpr uint64_t most_seconds = 600;
constexpr auto tick = 250ms;        // a wait wakes at least this often
constexpr auto quiet = 1500ms;      // no output for this long after some: quiet
constexpr uint64_t silent_seconds = 3;  // no output at all for this long

// What the wait saw at one wake.
struct Seen {
  bool ended = false;
  uint64_t finished = 0;
  uint64_t seq = 0;
  Clock::time_point last_output;
};

Seen next_wake(Terminal& terminal) {
  auto locked = terminal.shared();
  terminal.wake().wait_for(locked.lock, tick);
  return Seen{locked->ended, locked->finished, locked->seq, locked->last_output};
}

bool passed(Clock::time_point start, uint64_t seconds) {
  // Whole seconds, as a count of them would be compared.
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() >=
         static_cast<int64_t>(seconds);
}

// Without an awaited text: the first reason that holds, or nothing yet.
std::optional<const char*> settled(const Seen& seen, uint64_t seq, uint64_t finished, Clock::time_point start,
                                   uint64_t limit) {
  if (seen.ended) return "the shell exited";
  if (seen.finished > finished) return "the command finished";
  if (seen.seq > seq && Clock::now() - seen.last_output >= quiet) return "the output went quiet";
  if (seen.seq == seq && passed(start, silent_seconds)) return "there was no output";
  if (passed(start, limit)) return "the time ran out";
  return std::nullopt;
}

}  // namespace

Result<Json> type_and_wait(Surfaces& surfaces, const std::string& by, const Typing& typing) {
  uint64_t limit = std::min(typing.timeout.value_or(default_seconds), most_seconds);

  auto found = surfaces.terminal(typing.terminal);
  if (!found) return std::move(found).error();
  Terminal& terminal = **found;

  std::string bytes = typing.text.value_or("");
  if (typing.key) {
    auto key = key_bytes(*typing.key);
    if (!key) return std::move(key).error();
    bytes += *key;
  }

  auto start = Clock::now();
  uint64_t seq = 0, finished = 0;
  {
    auto locked = terminal.shared();
    // Only typing needs control: anyone may watch and wait.
    if (!bytes.empty()) {
      if (auto allowed = locked->controls(by); !allowed) return std::move(allowed).error();
    }
    seq = locked->seq;
    finished = locked->finished;
  }

  if (!bytes.empty()) {
    // Bounded by the call's own time, so a program that reads no input
    // cannot hold this thread for ever.
    if (auto wrote = terminal.write(bytes, start + std::chrono::seconds(limit)); !wrote) {
      return std::move(wrote).error();
    }
  }

  const char* waited = nullptr;
  if (!typing.until) {
    while (!waited) {
      if (auto reason = settled(next_wake(terminal), seq, finished, start, limit)) waited = *reason;
    }
  } else {
    while (!waited) {
      Seen seen = next_wake(terminal);
      if (seen.ended) {
        waited = "the shell exited";
        break;
      }
      // The screen is rendered and searched only after new output.
      if (seen.seq != seq) {
        auto screen = terminal.read(0);
        if (!screen) return std::move(screen).error();
        const Json& text = (*screen)["screen"];
        if (text.is_string() && text.get_ref<const std::string&>().find(*typing.until) != std::string::npos) {
          waited = "it showed what you waited for";
          break;
        }
      }
      if (passed(start, limit)) waited = "the time ran out";
      seq = seen.seq;
    }
  }

  auto answer = terminal.read(0);
  if (!answer) return std::move(answer).error();
  (*answer)["waited"] = waited;
  return answer;
}

}  // namespace tillerd::surfaces
