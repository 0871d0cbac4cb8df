// The cost of the desktop tools that read the desktop, through the real
// OstrelComputer on a private Xvfb display with openbox: `windows` with 30
// windows open, next to `wmctrl -lpG` listing the same windows in the same
// run (a process of its own each time, as a script would use it), and
// `context` while a GTK test client holds a selection: read from PRIMARY
// (a client on no accessibility bus), then from the accessibility bus
// (which GTK finds, or starts with a session bus of its own on the display;
// run under dbus-run-session to keep it to the run).
//
//   desktop_bench [calls]   (200 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process.hpp"
#include "support/desktop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tillerd::Json;
using namespace helper::testing;

struct Figures {
  double median_ms = 0, p99_ms = 0;
};

template <class Run>
Figures measure(int count, Run run) {
  for (int i = 0; i < 10; ++i) run();  // warm-up
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return Figures{times[times.size() / 2], times[times.size() * 99 / 100]};
}

void print(const char* what, Figures f) { fmt::print("{:<44} median {:7.2f} ms   p99 {:7.2f} ms\n", what, f.median_ms, f.p99_ms); }

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 200;
  Xvfb x;
  Folder data;
  Desktop desktop(x, data);

  std::vector<std::string> windows;
  for (int i = 0; i < 30; ++i) windows.push_back(fmt::format("W{}:200x120+{}+{}", i, 20 + 30 * i, 20 + 20 * i));
  Client client(x.display(), windows_client("BenchPad", windows));
  if (client.windows(30).size() != 30) {
    fmt::print(stderr, "the 30 windows did not show\n");
    return 1;
  }
  size_t listed = 0;
  eventually([&] {
    listed = desktop.call("windows")["structuredContent"]["windows"].size();
    return listed == 30;
  });
  fmt::print("{} windows listed by the windows tool\n", listed);

  print("windows tool (HTTP round trip, 30 windows)", measure(count, [&] { desktop.call("windows"); }));
  std::vector<std::string> env = tillerd::process::environment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
  env.push_back("DISPLAY=" + x.display());
  print("wmctrl -lpG (a process each, 30 windows)", measure(count, [&] {
          tillerd::process::Spawn wmctrl;
          wmctrl.argv = {"wmctrl", "-lpG"};
          wmctrl.env = env;
          auto pid = tillerd::process::spawn(wmctrl);
          if (pid) (void)tillerd::process::wait(*pid);
        }));

  // The selection from PRIMARY (a client that is on no accessibility bus),
  // then from the accessibility bus (when one is reachable).
  for (bool on_bus : {false, true}) {
    std::string title = on_bus ? "Bus" : "Primary";
    std::vector<std::string> env;
    if (!on_bus) env = {"NO_AT_BRIDGE=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
    Client text(x.display(), text_client(title, "alpha beta gamma"), env);
    Json window;
    eventually([&] {
      Json all = desktop.call("windows")["structuredContent"]["windows"];
      for (const Json& w : all) {
        if (w["title"] == title) window = w;
      }
      return !window.is_null();
    });
    click(x.display(), window["x"].get<int>() + 40, window["y"].get<int>() + window["height"].get<int>() - 200 + 6,
          3);
    Json context;
    eventually([&] {
      context = desktop.call("context")["structuredContent"];
      return context.contains("selection") && context["window"] == title;
    });
    fmt::print("context: {}\n", context.dump());
    print(context.contains("focused") ? "context tool, selection from the bus" : "context tool, selection from PRIMARY",
          measure(count, [&] { desktop.call("context"); }));
  }
  return 0;
}
