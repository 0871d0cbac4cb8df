// The cost of a terminal through the real `tillerd connect`, linked to the
// stand-in service over loopback:
//
// - Memory: the daemon's (and the holder's, when there is one) peak resident
//   memory during a flood of `yes` in a terminal, next to its idle figure,
//   and how long a terminal_read takes in the middle of the flood.
// - Throughput: `cat` of a file of 78-character lines in a 120x40 terminal
//   opened with terminal_open, from typing the command to terminal_send
//   answering "the command finished"; detached, then attached (every chunk
//   streamed to the session as surface/output). Next to it, the same file in
//   a detached tmux session of the same size, from send-keys to the end of
//   `tmux wait-for`.
//
//   terminals_bench [megabytes] [runs] [flood-seconds]   (100, 3 and 10 by default)
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json.hpp"
#include "linked_tillerd.hpp"
#include "measure.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tillerd::Json;

using bench::holder_in;
using bench::seconds_since;
using bench::status_kib;

// The service's side of the session: requests sent and their replies read
// in arrival order, the streamed output counted on the way.
class Client {
 public:
  explicit Client(std::shared_ptr<standin::Connection> connection) : connection_(std::move(connection)) {}

  struct Reply {
    Json value;
    size_t streamed_base64 = 0;  // "data" bytes of the surface/output notifications before it
    size_t notes = 0;
  };

  Reply ask(const std::string& method, const Json& params) {
    int64_t id = connection_->next_id();
    connection_->send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    std::string prefix = fmt::format(R"({{"id":{},)", id);
    Reply reply;
    while (true) {
      auto text = connection_->next_text(600s);
      if (!text) throw std::runtime_error("no reply to " + method);
      if (text->starts_with(prefix)) {
        reply.value = Json::parse(*text);
        return reply;
      }
      ++reply.notes;
      if (text->starts_with(R"({"jsonrpc":"2.0","method":"surface/output")")) {
        auto data = text->find(R"("data":")");
        auto end = data == std::string::npos ? data : text->find('"', data + 8);
        if (end != std::string::npos) reply.streamed_base64 += end - data - 8;
      }
    }
  }

  // A tool's answer as JSON; throws on an error answer.
  Json call(const std::string& tool, const Json& arguments, size_t* streamed = nullptr) {
    Reply reply = ask("tools/call", {{"name", tool}, {"arguments", arguments}});
    if (streamed) *streamed = reply.streamed_base64;
    const Json& result = reply.value["result"];
    std::string text = result["content"][0]["text"];
    if (result["isError"].get<bool>()) throw std::runtime_error(tool + ": " + text);
    return Json::parse(text);
  }

 private:
  std::shared_ptr<standin::Connection> connection_;
};

std::string make_file(const std::string& folder, size_t megabytes) {
  std::string path = folder + "/lines.txt";
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (int i = 0; i < 78; ++i) line.push_back(static_cast<char>('!' + (i * 7) % 90));
  line.push_back('\n');
  size_t lines = megabytes * 1000 * 1000 / line.size();
  for (size_t i = 0; i < lines; ++i) {
    std::string numbered = line;
    auto digits = std::to_string(i);
    std::copy(digits.begin(), digits.end(), numbered.begin());
    out << numbered;
  }
  return path;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `cat` through the daemon: seconds per run, typing to "the command finished".
std::vector<double> daemon_runs(Client& client, const std::string& id, const std::string& file, int runs,
                                bool attached) {
  std::vector<double> times;
  if (attached) client.ask("surfaces/attach", {{"surface", id}});
  for (int i = 0; i < runs; ++i) {
    client.call("terminal_send", {{"terminal", id}, {"text", "clear"}, {"key", "enter"}});
    size_t streamed = 0;
    auto start = Clock::now();
    Json answer = client.call("terminal_send",
                              {{"terminal", id}, {"text", "cat " + file}, {"key", "enter"}, {"timeout", 600}},
                              &streamed);
    times.push_back(seconds_since(start));
    if (answer["waited"] != "the command finished") {
      fmt::print(stderr, "  (a run ended with \"{}\")\n", answer["waited"].get<std::string>());
    }
    if (attached) fmt::print("    run {}: {:.0f} MB streamed as base64\n", i + 1, streamed / 1e6);
  }
  if (attached) client.ask("surfaces/detach", {{"surface", id}});
  return times;
}

void tmux(const std::vector<std::string>& arguments, const std::string& socket, const std::string& conf) {
  std::vector<std::string> argv{"tmux", "-L", socket, "-f", conf};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  tillerd::process::Spawn launch;
  launch.argv = argv;
  auto output = tillerd::process::run(launch, 600s);
  if (!output || !tillerd::process::exited(output->status, 0)) {
    throw std::runtime_error("tmux " + arguments.front() + " failed" + (output ? ": " + output->err : ""));
  }
}

// `cat` in a detached tmux session of the same size: seconds per run.
std::vector<double> tmux_runs(const std::string& folder, const std::string& file, int runs) {
  std::string socket = "tiller-bench-" + std::to_string(::getpid());
  std::string conf = folder + "/tmux.conf";
  std::ofstream(conf) << "set -g history-limit 10000\n";
  tmux({"new-session", "-d", "-s", "bench", "-x", "120", "-y", "40", "/bin/bash --norc --noprofile"}, socket, conf);
  std::vector<double> times;
  try {
    for (int i = 0; i < runs; ++i) {
      tmux({"send-keys", "-t", "bench", "clear", "Enter"}, socket, conf);
      std::this_thread::sleep_for(500ms);
      auto start = Clock::now();
      tmux({"send-keys", "-t", "bench",
            fmt::format("cat {}; tmux -L {} -f {} wait-for -S done{}", file, socket, conf, i), "Enter"},
           socket, conf);
      tmux({"wait-for", fmt::format("done{}", i)}, socket, conf);
      times.push_back(seconds_since(start));
    }
  } catch (...) {
    tmux({"kill-server"}, socket, conf);
    throw;
  }
  tmux({"kill-server"}, socket, conf);
  return times;
}

struct Memory {
  long idle_kib = 0, peak_kib = 0;
  long holder_idle_kib = -1, holder_peak_kib = -1;
  double read_seconds = 0;
  size_t read_lines = 0;
};

// `yes` for a while in a fresh terminal; the peaks, and one read in the middle.
Memory flood(Client& client, pid_t daemon, const std::string& folder, int seconds) {
  std::string id = client.call("terminal_open", Json::object())["id"];
  client.call("terminal_wait", {{"terminal", id}});
  pid_t holder = holder_in(folder);
  Memory m;
  m.idle_kib = status_kib(daemon, "VmHWM");
  if (holder > 0) m.holder_idle_kib = status_kib(holder, "VmHWM");
  auto start = Clock::now();
  client.call("terminal_send", {{"terminal", id}, {"text", "yes"}, {"key", "enter"}, {"timeout", 0}});
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500) - (Clock::now() - start));
  auto asked = Clock::now();
  Json read = client.call("terminal_read", {{"terminal", id}});
  m.read_seconds = seconds_since(asked);
  std::string screen = read["screen"];
  m.read_lines = std::count(screen.begin(), screen.end(), '\n') + 1;
  std::this_thread::sleep_for(std::chrono::seconds(seconds) - (Clock::now() - start));
  m.peak_kib = status_kib(daemon, "VmHWM");
  if (holder > 0) m.holder_peak_kib = status_kib(holder, "VmHWM");
  client.call("terminal_send", {{"terminal", id}, {"key", "ctrl+c"}, {"timeout", 0}});
  client.call("terminal_close", {{"terminal", id}});
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  int flood_seconds = argc > 3 ? std::atoi(argv[3]) : 10;

  Memory memory;
  std::vector<double> detached, attached, tmuxed;
  double file_mb = 0;
  try {
    bench::LinkedTillerd linked;
    std::string file = make_file(linked.folder(), megabytes);
    file_mb = std::filesystem::file_size(file) / 1e6;
    Client client(linked.connection());

    memory = flood(client, linked.pid(), linked.folder(), flood_seconds);

    std::string id = client.call("terminal_open", Json::object())["id"];
    client.call("terminal_wait", {{"terminal", id}});
    fmt::print("cat of {:.0f} MB through tillerd, detached:\n", file_mb);
    detached = daemon_runs(client, id, file, runs, false);
    fmt::print("cat of {:.0f} MB through tillerd, attached:\n", file_mb);
    attached = daemon_runs(client, id, file, runs, true);
    fmt::print("cat of {:.0f} MB through tmux {}:\n", file_mb, "(detached)");
    tmuxed = tmux_runs(linked.folder(), file, runs);
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    return 1;
  }

  fmt::print("\nmemory during {} s of yes in a terminal:\n", flood_seconds);
  fmt::print("  tillerd connect: idle peak {:.1f} MiB, peak during the flood {:.1f} MiB (+{:.1f} MiB)\n",
             memory.idle_kib / 1024.0, memory.peak_kib / 1024.0, (memory.peak_kib - memory.idle_kib) / 1024.0);
  if (memory.holder_peak_kib >= 0) {
    fmt::print("  tillerd hold:    idle peak {:.1f} MiB, peak during the flood {:.1f} MiB (+{:.1f} MiB)\n",
               memory.holder_idle_kib / 1024.0, memory.holder_peak_kib / 1024.0,
               (memory.holder_peak_kib - memory.holder_idle_kib) / 1024.0);
  }
  fmt::print("  terminal_read in the middle of it: {:.3f} s ({} lines)\n", memory.read_seconds, memory.read_lines);
  auto line = [&](const char* what, const std::vector<double>& times) {
    double m = median(times);
    fmt::print("  {:<34} median {:>7.3f} s  {:>7.1f} MB/s  (runs:", what, m, file_mb / m);
    for (double t : times) fmt::print(" {:.3f}", t);
    fmt::print(")\n");
  };
  fmt::print("\ncat of a {:.0f} MB file of 78-character lines, 120x40, typing to prompt:\n", file_mb);
  line("tillerd, detached", detached);
  line("tillerd, attached (surface/output)", attached);
  line("tmux, detached", tmuxed);
  return 0;
}
