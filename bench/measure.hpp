// Measuring a piece of work in a process of its own: its wall time and the
// peak of its resident memory, as the kernel reports them at its end.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Figures {
  double seconds = 0;
  long peak_kib = 0;  // the process's highest resident set size
};

// Runs `work` in a forked copy of this process, which exits after it.
Figures in_child(const std::function<void()>& work);

// Runs a program to its end, its output to /dev/null.
Figures program(const std::vector<std::string>& argv);

// This process's own resident high-water mark, from /proc/self/status.
long own_peak_kib();

void print(const std::string& what, const Figures& f);

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
