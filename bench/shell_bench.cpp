// The hidden shell's own cost and memory:
//   1. `bash` tool calls of `true` against running `bash -lc true` directly;
//   2. the peak memory of a process running the hidden shell while a command
//      prints 1 GB, against plain `bash -c` doing the same into a file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "measure.hpp"
#include "shell/shell.hpp"

namespace {

using namespace std::chrono_literals;

double per_call_ms(int calls, const std::function<void()>& call) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 40;
  char pattern[] = "/tmp/shell-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::string root = pattern;
  ::setenv("TMPDIR", root.c_str(), 1);

  auto shell = tillerd::shell::Shell::make();
  auto compare = [&](const std::string& title) {
    fmt::print("{}, {} calls each (alternating rounds)\n", title, calls);
    double tool = 0, plain = 0;
    for (int round = 0; round < 2; ++round) {
      tool += per_call_ms(calls / 2, [&] {
        auto r = shell->bash("true", 120s);
        if (!r) std::abort();
      });
      plain += per_call_ms(calls / 2, [&] { bench::program({"bash", "-lc", "true"}); });
    }
    tool /= 2;
    plain /= 2;
    fmt::print("  bash tool `true`    {:8.2f} ms a call\n", tool);
    fmt::print("  bash -lc true       {:8.2f} ms a call\n", plain);
    fmt::print("  ratio               {:8.2f}\n", tool / plain);
  };
  compare("Hidden shell against bash -lc, with this HOME's login profile");
  // Without a personal profile, what is left is the hidden shell's own work.
  std::string home = root + "/home";
  std::filesystem::create_directory(home);
  ::setenv("HOME", home.c_str(), 1);
  shell = tillerd::shell::Shell::make();
  compare("\nThe same with an empty HOME");

  fmt::print("\nPeak memory while a command prints 1 GB\n");
  auto idle = bench::in_child([] {});
  bench::print("idle copy of this process", idle);
  auto hidden = bench::in_child([&] {
    auto answer = shell->bash("yes | head -c 1G", 600s);
    if (!answer) std::abort();
    fmt::print("  (answer: {} bytes of JSON, VmHWM {} KiB)\n", answer->dump().size(), bench::own_peak_kib());
  });
  bench::print("hidden shell: yes | head -c 1G", hidden);
  std::string log = root + "/plain.log";
  auto direct = bench::program({"bash", "-c", "yes | head -c 1G > " + log});
  bench::print("bash -c 'yes | head -c 1G > file'", direct);
  fmt::print("  above idle: {:.1f} MiB\n", (hidden.peak_kib - idle.peak_kib) / 1024.0);

  std::filesystem::remove_all(root);
  return 0;
}
