// The session under load, through a real `tillerd link` against the
// stand-in service over loopback, each part with a daemon of its own:
//
// 1. The pool full: 100 `bash` calls that wait for a gate (more than the pool
//    for blocking work has threads), then a person-side `surfaces/list` and an
//    MCP `ping` sent together; how long each takes to be answered. Answers
//    that have not come after 30 s open the gate, and the time is then the
//    time to the answer all the same.
// 2. A person attached to a terminal running `yes` for a while: the
//    daemon's peak resident memory, and the answer times of an MCP `ping`
//    sent every second.
// 3. The same with a service that stops reading for a while: the daemon's
//    peak memory meanwhile, how long the ping sent as it stopped takes once it
//    reads again, and the daemon's memory once the terminal is closed and the
//    output has drained.
//
// The holder is a process of its own: its peak memory is given beside the
// daemon's.
//
//   session_bench [tillerd] [flood-seconds] [stop-seconds]   (the built tillerd, 60 and 30 by default)
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

using bench::seconds_since;
using bench::status_kib;

// One daemon linked to its own stand-in service, in a folder of its own.
class Linked {
 public:
  explicit Linked(const std::string& tillerd) : rig_(tillerd), connection_(rig_.connection()) {
    reader_ = std::thread([this] { read(); });
  }
  ~Linked() {
    stop_ = true;
    reader_.join();
  }

  pid_t pid() const { return rig_.pid(); }
  pid_t holder() const { return rig_.holder(); }
  const std::string& folder() const { return rig_.folder(); }
  standin::Connection& connection() { return *connection_; }

  // Sends a request; its id.
  int64_t send(const std::string& method, const Json& params) {
    int64_t id = connection_->next_id();
    connection_->send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return id;
  }
  // Waits for the reply to `id`; its value, or nothing in time.
  std::optional<Json> reply(int64_t id, std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    if (!arrived_.wait_for(hold, limit, [&] { return replies_.contains(id); })) return std::nullopt;
    return replies_[id].second;
  }
  Clock::time_point replied_at(int64_t id) {
    std::lock_guard hold(lock_);
    return replies_[id].first;
  }
  // Clock time of the last streamed frame read.
  Clock::time_point last_output() {
    std::lock_guard hold(lock_);
    return last_output_;
  }

 private:
  // Reads every frame as it comes: replies are kept, streamed output dropped.
  void read() {
    while (!stop_) {
      auto text = connection_->next_text(100ms);
      if (!text) continue;
      std::lock_guard hold(lock_);
      if (text->starts_with(R"({"jsonrpc":"2.0","method":"surface/output")")) {
        last_output_ = Clock::now();
        continue;
      }
      if (!text->starts_with("{\"id\":") && !text->starts_with("{\"error\"")) continue;
      auto value = tillerd::json::parse(*text);
      if (!value || !(*value)["id"].is_number_integer()) continue;
      replies_[(*value)["id"].get<int64_t>()] = {Clock::now(), *value};
      arrived_.notify_all();
    }
  }

  bench::LinkedTillerd rig_;
  std::shared_ptr<standin::Connection> connection_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable arrived_;
  std::map<int64_t, std::pair<Clock::time_point, Json>> replies_;
  Clock::time_point last_output_ = Clock::now();
};

size_t entries(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

void pool_full(const std::string& tillerd) {
  Linked linked(tillerd);
  std::string started = linked.folder() + "/started", gate = linked.folder() + "/gate";
  ::mkdir(started.c_str(), 0700);
  std::vector<int64_t> calls;
  for (int i = 0; i < 100; ++i) {
    calls.push_back(linked.send(
        "tools/call", {{"name", "bash"},
                       {"arguments",
                        {{"command", fmt::format("touch {0}/{1}; while [ -d {0} ] && [ ! -e {2} ]; do sleep 0.5; done",
                                                 started, i, gate)}}}}));
  }
  auto until = Clock::now() + 120s;
  while (entries(started) < 64 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  auto asked = Clock::now();
  int64_t person = linked.send("surfaces/list", Json::object());
  int64_t ping = linked.send("ping", Json::object());
  bool person_in_time = linked.reply(person, 30s).has_value();
  bool ping_in_time = linked.reply(ping, 1s).has_value();
  std::ofstream(gate).put('\n');
  double let_go = seconds_since(asked);
  for (int64_t id : {person, ping}) (void)linked.reply(id, 120s);
  auto told = [&](int64_t id, bool in_time) {
    double took = std::chrono::duration<double>(linked.replied_at(id) - asked).count();
    return in_time ? fmt::format("{:.3f} s", took)
                   : fmt::format("{:.1f} s (only after the calls were let go at {:.1f} s)", took, let_go);
  };
  fmt::print("1. 100 long bash calls, the pool full ({} running):\n", entries(started) > 64 ? 64 : entries(started));
  fmt::print("   surfaces/list answered in {}\n", told(person, person_in_time));
  fmt::print("   ping answered in          {}\n", told(ping, ping_in_time));
  for (int64_t id : calls) (void)linked.reply(id, 120s);
}

struct Flood {
  long peak_kib = 0, holder_peak_kib = 0;
  std::vector<double> pings;
  double stopped_ping = 0, after_kib = 0;
};

void print_pings(std::vector<double> pings) {
  if (pings.empty()) return;
  std::sort(pings.begin(), pings.end());
  fmt::print("   ping answered: median {:.3f} s, slowest {:.3f} s ({} pings)\n", pings[pings.size() / 2], pings.back(),
             pings.size());
}

// Opens a terminal running `yes` and attaches to it; its id.
std::string attached_yes(Linked& linked) {
  auto opened = linked.reply(linked.send("surfaces/open", {{"command", "yes"}, {"by", "person"}}), 60s);
  if (!opened || !opened->contains("result")) throw std::runtime_error("couldn't open a terminal");
  std::string id = (*opened)["result"]["surface"]["id"];
  if (!linked.reply(linked.send("surfaces/attach", {{"surface", id}}), 60s)) throw std::runtime_error("no attach");
  return id;
}

// Pings every second for `seconds`, sampling nothing: VmHWM keeps the peak.
std::vector<double> ping_for(Linked& linked, double seconds) {
  std::vector<double> times;
  auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    auto sent = Clock::now();
    int64_t id = linked.send("ping", Json::object());
    if (linked.reply(id, 300s)) times.push_back(seconds_since(sent));
    std::this_thread::sleep_until(sent + 1s);
  }
  return times;
}

void attached_flood(const std::string& tillerd, double seconds) {
  Linked linked(tillerd);
  long idle = status_kib(linked.pid(), "VmHWM");
  attached_yes(linked);
  auto pings = ping_for(linked, seconds);
  fmt::print("2. a person attached to `yes` for {:.0f} s:\n", seconds);
  fmt::print("   tillerd connect: idle {:.1f} MiB, peak {:.1f} MiB\n", idle / 1024.0,
             status_kib(linked.pid(), "VmHWM") / 1024.0);
  if (pid_t holder = linked.holder(); holder > 0) {
    fmt::print("   tillerd hold:    peak {:.1f} MiB\n", status_kib(holder, "VmHWM") / 1024.0);
  }
  print_pings(pings);
}

void stopped_service(const std::string& tillerd, double seconds) {
  Linked linked(tillerd);
  std::string id = attached_yes(linked);
  std::this_thread::sleep_for(2s);
  linked.connection().pause_reading();
  int64_t ping = linked.send("ping", Json::object());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long peak = status_kib(linked.pid(), "VmHWM");
  long holder_peak = linked.holder() > 0 ? status_kib(linked.holder(), "VmHWM") : -1;
  auto resumed = Clock::now();
  linked.connection().resume_reading();
  auto answered = linked.reply(ping, 600s);
  double ping_after = answered ? std::chrono::duration<double>(linked.replied_at(ping) - resumed).count() : -1;
  (void)linked.reply(linked.send("surfaces/close", {{"surface", id}}), 600s);
  // Drained: no streamed frame for two seconds.
  while (seconds_since(linked.last_output()) < 2) std::this_thread::sleep_for(200ms);
  fmt::print("3. `yes` attached, the service reading nothing for {:.0f} s:\n", seconds);
  fmt::print("   tillerd connect: peak {:.1f} MiB; {:.1f} MiB once the terminal closed and the output drained\n",
             peak / 1024.0, status_kib(linked.pid(), "VmRSS") / 1024.0);
  if (holder_peak >= 0) fmt::print("   tillerd hold:    peak {:.1f} MiB\n", holder_peak / 1024.0);
  fmt::print("   the ping sent as it stopped answered {:.3f} s after it read again\n", ping_after);
  auto pings = ping_for(linked, 3);
  print_pings(pings);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string tillerd = argc > 1 ? argv[1] : TILLERD_BINARY;
  double flood_seconds = argc > 2 ? std::atof(argv[2]) : 60;
  double stop_seconds = argc > 3 ? std::atof(argv[3]) : 30;
  try {
    fmt::print("{}\n", tillerd);
    pool_full(tillerd);
    attached_flood(tillerd, flood_seconds);
    stopped_service(tillerd, stop_seconds);
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    return 1;
  }
  return 0;
}
