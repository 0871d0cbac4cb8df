/*
 * Times a piece of work run in another process and reads that process's peak resident memory from
 * the kernel. in_child forks a copy of this process and program spawns an external command, and
 * both hand the pid and the start time to finish. finish reaps the process with wait4, whose
 * rusage gives ru_maxrss.
 */
#include "measure.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "process.hpp"

namespace bench {
namespace {

Figures finish(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  rusage usage{};
  // Repeats wait4 until it succeeds, so that usage holds the child's figures.
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peak_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print(stderr, "  (the measured process failed: {})\n", status);
  return f;
}

}  // namespace

Figures in_child(const std::function<void()>& work) {
  // Flushing before the fork keeps buffered output from being printed by both copies.
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    work();
    std::fflush(stdout);
    ::_exit(0);
  }
  return finish(pid, start);
}

Figures program(const std::vector<std::string>& argv) {
  auto start = std::chrono::steady_clock::now();
  tillerd::process::Spawn launch;
  launch.argv = argv;
  auto pid = tillerd::process::spawn(launch);
  if (!pid) {
    fmt::print(stderr, "couldn't start {}: {}\n", argv.front(), pid.error().short_form());
    return {};
  }
  return finish(*pid, start);
}

long own_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // std::stol skips the spaces after "VmHWM:" and stops at " kB", so "VmHWM:  2048 kB" gives
    // 2048.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void print(const std::string& what, const Figures& f) {
  fmt::print("  {:<44} {:>9.3f} s  {:>9.1f} MiB peak\n", what, f.seconds, f.peak_kib / 1024.0);
}

}  // namespace bench
