// A flood of output through a real terminal: a shell in a pseudo-terminal
// prints 78-character lines with `yes` while the reader, the bounded queue and the emulator
// thread carry it. Prints the throughput, and the peak memory of the
// process, which the bound on the queue keeps flat however long the flood.
//
//   terminal_bench [megabytes]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "measure.hpp"
#include "process.hpp"
#include "surfaces/surfaces.hpp"

using namespace tillerd;
using namespace std::chrono_literals;

namespace {

// Opens a bash terminal, prints `megabytes` of lines through it, and
// waits for the command's end mark; then closes it.
void flood(size_t megabytes) {
  auto surfaces = surfaces::Surfaces::make();
  auto opened = surfaces->open({});
  if (!opened) std::exit(1);
  auto terminal = *surfaces->terminal((*opened)["id"]);
  auto wait = [&](auto done) {
    auto state = terminal->shared();
    terminal->wake().wait_for(state.lock, 300s, [&] { return done(*state); });
  };
  wait([](const surfaces::Shared& s) { return s.prompt; });
  auto typed = terminal->write(fmt::format("yes {} | head -c {}\r", std::string(77, 'y'), megabytes << 20));
  if (!typed) std::exit(1);
  wait([](const surfaces::Shared& s) { return s.finished > 0; });
  (void)surfaces->close(terminal->id());
  while (surfaces->terminal(terminal->id())) std::this_thread::sleep_for(10ms);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  auto bash = process::find("bash", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  if (!bash) {
    fmt::print(stderr, "no bash here\n");
    return 1;
  }
  char folder[] = "/tmp/terminal-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  ::setenv("HOME", folder, 1);
  ::setenv("TMPDIR", folder, 1);
  ::setenv("SHELL", bash->c_str(), 1);
  ::setenv("HISTFILE", "/dev/null", 1);

  for (size_t size : {megabytes / 16, megabytes}) {
    if (size == 0) continue;
    auto f = bench::in_child([&] { flood(size); });
    bench::print(fmt::format("{} MiB of lines through a terminal", size), f);
    fmt::print("  {:.1f} MiB/s\n", static_cast<double>(size) / f.seconds);
  }
  std::system(fmt::format("rm -rf {}", folder).c_str());
}
