// What keeping the terminals in the holder costs: round trips of
// `terminal_read` through the holder socket against the same call on
// terminals kept in this process, and how fast 100 MB of `cat` in a terminal
// the person is attached to (every chunk sent on as "surface/output") gets
// through the holder, in this process, and in tmux with a client attached.
//
//   held_bench [read-count] [megabytes]   (5000 and 100 by default)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "held/held.hpp"
#include "held/start.hpp"
#include "process.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces/tools.hpp"
#include "text.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tillerd::Json;
using tillerd::Result;

// A tool call against wherever the terminals are.
using Call = std::function<Result<Json>(const std::string& name, const Json& arguments)>;

// Unwraps a result or throws, naming the step and the error.
Json must(Result<Json> result, const std::string& what) {
  if (!result) throw std::runtime_error(what + ": " + result.error().short_form());
  return std::move(*result);
}

// Waits for the marker in the decoded "surface/output" stream of one terminal.
class Watcher {
 public:
  explicit Watcher(std::string marker) : marker_(std::move(marker)) {}
  // Ignores other notes and data that won't decode, and returns true in every case. It counts
  // decoded bytes and searches the kept tail plus the new chunk, so a marker split across two
  // chunks is still found. Only then is the tail trimmed to 64 bytes.
  bool take(const Json& note) {
    if (note.value("method", "") != "surface/output") return true;
    auto bytes = tillerd::text::unbase64(note["params"]["data"].get<std::string>());
    if (!bytes) return true;
    std::lock_guard lock(mutex_);
    bytes_ += bytes->size();
    tail_ += *bytes;
    if (tail_.find(marker_) != std::string::npos) {
      seen_ = true;
      changed_.notify_all();
    }
    if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
    return true;
  }
  // Waits up to 600 s for the marker and throws if it never comes.
  void wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 600s, [&] { return seen_; })) throw std::runtime_error("the output never ended");
  }
  // Locked like take, which runs from the output callback.
  size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::string marker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string tail_;
  size_t bytes_ = 0;
  bool seen_ = false;
};

struct Reads {
  double median_us = 0, p99_us = 0;
};

// 200 untimed reads warm up first. The p99 index is count*99/100: 5000 reads give index 4950.
Reads read_round_trips(const Call& call, const std::string& id, int count) {
  Json read{{"terminal", id}};
  for (int i = 0; i < 200; ++i) must(call("terminal_read", read), "terminal_read");
  std::vector<double> times;
  times.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    must(call("terminal_read", read), "terminal_read");
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return Reads{times[times.size() / 2], times[times.size() * 99 / 100]};
}

// Opens a plain bash, attaches to it, cats the file and waits until the
// last byte has reached the sink. Seconds.
double attached_cat(const Call& call, const std::function<Result<Json>(const std::string&, const Json&)>& request,
                    const std::string& file, Watcher& watcher) {
  // Attaching through the request path makes the terminal's output arrive as "surface/output"
  // notes to the watcher. Timing runs from the send until the marker arrives.
  Json opened = must(call("terminal_open", Json::object()), "terminal_open");
  std::string id = opened["id"].get<std::string>();
  must(request("surfaces/attach", Json{{"surface", id}}), "attach");
  auto start = Clock::now();
  // The terminal echoes the typed command, which holds "$((40+2))". Only the shell's expansion
  // prints CAT-42, so the marker appears only after cat finishes.
  must(call("terminal_send", Json{{"terminal", id}, {"text", "cat " + file + "; echo CAT-$((40+2))"}, {"key", "enter"}}),
       "terminal_send");
  watcher.wait();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)call("terminal_close", Json{{"terminal", id}});
  return seconds;
}

// The lambda puts "tmux -S socket" in front of the arguments, so args[3] is the subcommand named
// in errors.
double tmux_cat(const std::string& file, const std::string& folder) {
  std::string socket = folder + "/tmux.sock";
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket});
    tillerd::process::Spawn launch;
    launch.argv = args;
    auto ran = tillerd::process::run(launch, 600s);
    if (!ran || !tillerd::process::exited(ran->status, 0)) throw std::runtime_error("tmux " + args[3] + " failed");
  };
  // 80x24 matches the terminals the other runs open.
  tmux({"new-session", "-d", "-x", "80", "-y", "24", "bash --norc --noprofile"});
  // An attached client draws everything, as the person's view does for ours.
  tillerd::process::Spawn client;
  // script gives the attaching client a pseudo-terminal to draw into, and its transcript goes to
  // /dev/null.
  client.argv = {"script", "-q", "-c", "tmux -S " + socket + " attach", "/dev/null"};
  auto attached = tillerd::process::spawn(client);
  if (!attached) throw std::runtime_error("couldn't attach a tmux client");
  // Leaves a second for the client to attach before timing starts.
  std::this_thread::sleep_for(1s);
  auto start = Clock::now();
  // The wait channel is signalled only after cat ends, like the marker in the other runs.
  tmux({"send-keys", "cat " + file + "; tmux -S " + socket + " wait-for -S cat-done", "Enter"});
  tmux({"wait-for", "cat-done"});
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Killing the server ends the client, which is then reaped.
  tmux({"kill-server"});
  (void)tillerd::process::wait(*attached);
  return seconds;
}

std::string big_file(const std::string& folder, size_t megabytes) {
  std::string path = folder + "/big.txt";
  std::ofstream out(path, std::ios::binary);
  std::string line;
  // A line of 79 printable characters plus a newline makes 80 bytes. 100 MB gives 1250000 lines,
  // exactly 100000000 bytes, matching the decimal MB/s report.
  for (int i = 0; i < 79; ++i) line += static_cast<char>('!' + (i * 7) % 90);
  line += '\n';
  size_t lines = megabytes * 1000 * 1000 / line.size();
  for (size_t i = 0; i < lines; ++i) out << line;
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  char name[] = "/tmp/held-bench-XXXXXX";
  if (!::mkdtemp(name)) return 1;
  std::string folder = name;
  ::setenv("TMPDIR", folder.c_str(), 1);
  ::setenv("HOME", folder.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  // Temporary files and the home folder both point inside the scratch folder, and SHELL picks bash
  // for opened terminals.
  std::string file = big_file(folder, megabytes);

  try {
    // Terminals in this process.
    auto registry = tillerd::surfaces::Surfaces::make();
    // Runs the tool in this process as "agent"; a missing tool becomes an error result.
    Call local = [&](const std::string& tool, const Json& arguments) {
      auto ran = tillerd::surfaces::run(registry, tool, arguments, "agent");
      if (!ran) return Result<Json>(tillerd::Error("no such tool"));
      return std::move(*ran);
    };
    auto local_request = [&](const std::string& method, const Json& params) {
      return registry->request(method, params);
    };
    // Terminals in a holder.
    auto reached = tillerd::held::reach_with(folder + "/computer.json", TILLERD_BINARY);
    if (!reached) throw std::runtime_error("no holder: " + reached.error().short_form());
    auto held = *reached;
    Call through = [&](const std::string& tool, const Json& arguments) {
      auto ran = held->run(tool, arguments, "agent");
      if (!ran) return Result<Json>(tillerd::Error("no such tool"));
      return std::move(*ran);
    };
    auto held_request = [&](const std::string& method, const Json& params) { return held->request(method, params); };

    fmt::print("terminal_read round trips ({} each):\n", count);
    // The same read test runs against both, each on a terminal opened for it and closed after.
    for (auto& [label, call] : std::vector<std::pair<std::string, Call*>>{{"in the daemon", &local},
                                                                          {"through the holder", &through}}) {
      Json opened = must((*call)("terminal_open", Json::object()), "terminal_open");
      std::string id = opened["id"].get<std::string>();
      auto reads = read_round_trips(*call, id, count);
      fmt::print("  {:<20} median {:8.1f} us   p99 {:8.1f} us\n", label, reads.median_us, reads.p99_us);
      (void)(*call)("terminal_close", Json{{"terminal", id}});
    }

    {
      // The floor: a request the holder answers without touching a terminal.
      std::vector<double> times;
      // The floor is measured with a call to "nothing".
      for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        (void)held->call("nothing", nullptr);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      std::sort(times.begin(), times.end());
      fmt::print("  {:<20} median {:8.1f} us   p99 {:8.1f} us\n", "holder, no terminal", times[times.size() / 2],
                 times[times.size() * 99 / 100]);
    }

    fmt::print("cat of {} MB in an attached 80x24 terminal:\n", megabytes);
    auto report = [&](const std::string& label, double seconds) {
      fmt::print("  {:<20} {:8.2f} s   {:8.1f} MB/s\n", label, seconds, double(megabytes) / seconds);
    };
    {
      // Each run needs a fresh watcher, since seen_ never resets once the marker is found.
      Watcher watcher("CAT-42");
      // Notes go to the watcher while attached; disconnecting afterwards stops this watcher from
      // receiving the next run's output.
      registry->connected([&](Json note) { return watcher.take(note); });
      report("in the daemon", attached_cat(local, local_request, file, watcher));
      registry->disconnected();
    }
    {
      Watcher watcher("CAT-42");
      held->connected([&](Json note) { return watcher.take(note); });
      report("through the holder", attached_cat(through, held_request, file, watcher));
      held->disconnected();
    }
    report("tmux", tmux_cat(file, folder));
    // The holder is stopped before the folder it uses is removed.
    held->stop();
  } catch (const std::exception& e) {
    fmt::print(stderr, "held_bench: {}\n", e.what());
    // The scratch folder is removed on the failure path as well as on success.
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::filesystem::remove_all(folder);
  return 0;
}
