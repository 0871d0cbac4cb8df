// The cost of running a command in the caller's own terminal. Through the
// real `tillerd connect` and the stand-in service, in one run:
//   - `bash` with an actor running `true` in a warm terminal, against the
//     hidden shell's `bash` running `true`, and against typing it into a
//     tmux pane and waiting with `tmux wait-for` (what an agent driving
//     tmux itself would pay);
//   - the answer time of a command printing 100000 short lines, in the
//     terminal and in the hidden shell;
//   - the scratch rendering of 1.75 MiB of short lines by itself.
//
//   command_bench [calls]   (30 by default)
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json.hpp"
#include "process.hpp"
#include "linked_tillerd.hpp"
#include "service.hpp"
#include "surfaces/scratch.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tillerd::Json;

struct Times {
  double median_ms = 0, p90_ms = 0;
};

Times measure(int count, const std::function<void()>& once) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    once();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return Times{times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 9 / 10)]};
}

void print(const char* what, const Times& t) {
  fmt::print("  {:<52} median {:8.2f} ms, p90 {:8.2f} ms\n", what, t.median_ms, t.p90_ms);
}

// One tools/call; throws unless it answers a successful result.
std::string call(standin::Connection& peer, const std::string& command, bool actor) {
  Json params{{"name", "bash"}, {"arguments", {{"command", command}}}};
  if (actor) params["_meta"] = Json{{"actor", "bench"}};
  auto reply = peer.request("tools/call", params, 600s);
  if (!reply || !reply->contains("result")) throw std::runtime_error("no result for " + command);
  const Json& result = (*reply)["result"];
  if (result.value("isError", false)) throw std::runtime_error(tillerd::json::compact(result));
  return result["content"][0]["text"].get<std::string>();
}

// A tmux server of our own with one bash pane; each round types `true` and
// a signal to a wait channel, and waits on that channel.
class Tmux {
 public:
  explicit Tmux(const std::string& folder) : socket_(folder + "/tmux.sock") {
    run({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40", "bash", "--norc",
         "-i"});
  }
  ~Tmux() {
    tillerd::process::Spawn launch;
    launch.argv = {"tmux", "-S", socket_, "kill-server"};
    (void)tillerd::process::run(launch, 30s);
  }
  void round() {
    run({"tmux", "-S", socket_, "send-keys", "-t", "0", "true; tmux -S " + socket_ + " wait-for -S done", "Enter"});
    run({"tmux", "-S", socket_, "wait-for", "done"});
  }

 private:
  static void run(std::vector<std::string> argv) {
    tillerd::process::Spawn launch;
    launch.argv = std::move(argv);
    auto ran = tillerd::process::run(launch, 60s);
    if (!ran || ran->status != 0) throw std::runtime_error("tmux failed: " + launch.argv[3]);
  }
  std::string socket_;
};

std::string short_lines(size_t bytes) {
  std::string out;
  for (size_t n = 1; out.size() < bytes; ++n) out += fmt::format("line {}\r\n", n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int count = argc > 1 ? std::atoi(argv[1]) : 30;

  auto service = std::make_unique<standin::Service>(standin::Options{});
  char folder[] = "/tmp/tiller-command-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;

  auto pid = bench::start_tillerd(*service, folder, {"SHELL=/bin/bash"});
  if (!pid) {
    fmt::print(stderr, "couldn't start tillerd: {}\n", pid.error().short_form());
    return 1;
  }

  int status = 0;
  try {
    auto peer = service->next_connection(60s);
    if (!peer || !peer->next_text(60s)) throw std::runtime_error("tillerd did not connect");
    call(*peer, "true", true);  // opens the terminal: warm from here on
    call(*peer, "true", false);
    Tmux tmux(folder);
    tmux.round();

    fmt::print("`true`, {} calls each, one after another:\n", count);
    Times terminal = measure(count, [&] { call(*peer, "true", true); });
    Times hidden = measure(count, [&] { call(*peer, "true", false); });
    Times typed = measure(count, [&] { tmux.round(); });
    print("bash with an actor, in its warm terminal", terminal);
    print("bash in the hidden shell", hidden);
    print("tmux send-keys + tmux wait-for", typed);
    fmt::print("  terminal / hidden shell {:.2f}x, terminal / tmux {:.2f}x (medians)\n",
               terminal.median_ms / hidden.median_ms, terminal.median_ms / typed.median_ms);

    const char* lines = "seq 1 100000";
    int repeats = std::max(3, count / 10);
    fmt::print("`{}` ({} calls each):\n", lines, repeats);
    Times long_terminal = measure(repeats, [&] { call(*peer, lines, true); });
    Times long_hidden = measure(repeats, [&] { call(*peer, lines, false); });
    print("bash with an actor, in its warm terminal", long_terminal);
    print("bash in the hidden shell", long_hidden);
    // The terminal may live in a holder that outlives this run: end its shell.
    Json params{{"name", "bash"}, {"arguments", {{"command", "exit"}}}, {"_meta", {{"actor", "bench"}}}};
    (void)peer->request("tools/call", params, 60s);
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    status = 1;
  }
  ::kill(*pid, SIGTERM);
  (void)tillerd::process::wait(*pid);
  service.reset();

  // The scratch rendering by itself: the most a command's capture holds,
  // in short lines, and in empty ones (past the scrollback's 200000 lines).
  auto render = [&](const char* what, const std::string& capture) {
    print(what, measure(std::max(5, count / 3), [&] {
      auto text = tillerd::surfaces::rendered_output(capture);
      if (!text) throw std::runtime_error(text.error().short_form());
    }));
  };
  fmt::print("scratch rendering (500x50, 200000 lines of scrollback, then cut) of 1.75 MiB:\n");
  render("short lines (\"line N\")", short_lines(1835008));
  render("empty lines", std::string(1835008 / 2 * 2, '\n'));

  std::filesystem::remove_all(folder);
  return status;
}
