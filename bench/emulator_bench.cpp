// Throughput of the terminal emulator on the hot path of every byte a
// terminal prints (our screen with the mark parser and the status framer),
// beside libvterm's own screen layer fed the same chunks; and the memory a
// full scrollback takes.
//
//   emulator_bench [megabytes]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/screen.hpp"
#include "integration/marks.hpp"
#include "surfaces/reports.hpp"

using namespace tillerd;

namespace {

// Builds lines of exactly width characters plus CRLF until at least total bytes. Each line starts
// "line N " and is padded with letters offset by n, so lines differ.
std::string lines_of(size_t width, size_t total) {
  std::string out;
  // The loop can overshoot total by at most one line, which this reserve covers.
  out.reserve(total + width + 2);
  for (size_t n = 0; out.size() < total; ++n) {
    std::string line = "line " + std::to_string(n) + " ";
    while (line.size() < width) line += static_cast<char>('a' + (line.size() + n) % 26);
    line.resize(width);
    out += line;
    out += "\r\n";
  }
  return out;
}

// Each line sets bold green, a 256-colour index cycling as n % 256, and a 24-bit colour, resetting
// after each.
std::string coloured_of(size_t total) {
  std::string out;
  for (size_t n = 0; out.size() < total; ++n) {
    out += "\x1b[1;32mok\x1b[0m \x1b[38;5;" + std::to_string(n % 256) + "mitem " + std::to_string(n) +
           "\x1b[0m \x1b[38;2;10;20;30mrgb text that is long enough\x1b[0m\r\n";
  }
  return out;
}

// Both emulators get the same 64 KiB pieces; substr clips the last piece when the stream doesn't
// divide evenly.
constexpr size_t chunk = 65536;

// Times the screen and the mark parser fed the same pieces, as the per-byte path does. Returns
// MB/s in units of 10^6 bytes.
double ours(const std::string& stream, int cols, int rows) {
  surfaces::Reports reports;
  emulator::Screen::Callbacks callbacks;
  callbacks.title = [&](std::string_view raw) { reports.title_set(raw); };
  callbacks.status = [&](const emulator::ProgramReport& r) { reports.status_reported(r); };
  callbacks.write_back = [](std::string_view) {};
  // The title and status callbacks feed a Reports, and writes back to the program are dropped.
  auto screen = std::move(*emulator::Screen::create(cols, rows, callbacks));
  integration::Marks marks(std::string(32, 'a'));
  auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < stream.size(); at += chunk) {
    std::string_view piece = std::string_view(stream).substr(at, chunk);
    (void)screen->feed(piece);
    (void)marks.feed(piece);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(stream.size()) / seconds / 1e6;
}

// Accepts each line scrolled off the top and keeps nothing.
int pushline(int, const VTermScreenCell*, void*) { return 1; }

// Returns the rate over the bytes actually fed. The budget is checked after each chunk, so at
// least one chunk is always fed.
double libvterm_screen(const std::string& stream, int cols, int rows, double budget_seconds) {
  VTerm* vt = vterm_new(rows, cols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  // Static because libvterm keeps the pointer to the callback table rather than a copy.
  static VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = pushline;
  vterm_screen_set_callbacks(screen, &callbacks, nullptr);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  auto start = std::chrono::steady_clock::now();
  size_t fed = 0;
  // The screen layer may be slow enough at large sizes to need a time budget.
  for (size_t at = 0; at < stream.size(); at += chunk) {
    std::string_view piece = std::string_view(stream).substr(at, chunk);
    vterm_input_write(vt, piece.data(), piece.size());
    fed += piece.size();
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > budget_seconds) break;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  vterm_free(vt);
  return static_cast<double>(fed) / seconds / 1e6;
}

// VmHWM is the process's peak resident memory in KiB; returns 0 if the line isn't found.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

// Run in a process of its own (this program started again), so that nothing
// else the benchmark made counts: the peak memory before and after a
// scrollback of more lines than it keeps.
int scrollback_child(const std::string& kind) {
  // Each stream is about 12000 lines: 78-character lines take 80 bytes and 120-character ones 122.
  // Coloured lines vary in length, so their count is approximate.
  std::string stream = kind == "coloured" ? coloured_of(12000 * 120)
                       : kind == "full"   ? lines_of(120, 12000 * 122)
                                          : lines_of(78, 12000 * 80);
  // Taken after the stream is built, so the stream's own memory is excluded; a high-water mark
  // only grows.
  long before = peak_kib();
  {
    auto screen = std::move(*emulator::Screen::create(120, 40));
    for (size_t at = 0; at < stream.size(); at += chunk) (void)screen->feed(std::string_view(stream).substr(at, chunk));
    long after = peak_kib();
    std::printf("    %-30s %zu lines kept, peak memory %+ld KiB\n", kind.c_str(), screen->scrollback(), after - before);
  }
  return 0;
}

// Flushes first so buffered output isn't printed twice by the child. The child re-runs this binary
// in scrollback mode and exits 127 if exec fails. Waiting keeps the children's lines in order.
void scrollback(const char* self, const char* kind) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--scrollback", kind, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--scrollback") return scrollback_child(argv[2]);
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  // Megabytes are binary here: 32 gives 33554432 bytes.
  size_t total = megabytes << 20;
  struct Stream {
    const char* name;
    std::string bytes;
  };
  std::vector<Stream> streams;
  streams.push_back({"78-character lines", lines_of(78, total)});
  // Eight characters plus CRLF make 10 bytes a line.
  streams.push_back({"10-byte lines", lines_of(8, total)});
  streams.push_back({"coloured lines (SGR 16/256/RGB)", coloured_of(total)});
  struct Size {
    int cols, rows;
  };
  std::printf("feeding %zu MiB per stream in 64 KiB chunks; MB/s (higher is better)\n", megabytes);
  std::printf("%-34s %-9s %12s %16s\n", "stream", "size", "ours", "libvterm screen");
  for (const auto& stream : streams) {
    for (Size size : {Size{120, 40}, Size{500, 300}}) {
      double a = ours(stream.bytes, size.cols, size.rows);
      // libvterm's run stops after 10 s of feeding.
      double b = libvterm_screen(stream.bytes, size.cols, size.rows, 10.0);
      std::printf("%-34s %4dx%-4d %12.1f %16.1f\n", stream.name, size.cols, size.rows, a, b);
      std::fflush(stdout);
    }
  }
  std::printf("\nfull scrollback (%zu lines) at 120x40, the stream itself excluded:\n", emulator::Screen::scrollback_limit);
  // "78-character" matches neither named kind, so the child builds the 78-wide stream.
  scrollback(argv[0], "78-character");
  scrollback(argv[0], "coloured");
  scrollback(argv[0], "full");
  return 0;
}
