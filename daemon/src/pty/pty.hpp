// The controlling side of a pseudo-terminal pair, and the wake-up that ends
// the waits on it.
//
// The controlling side is non-blocking: readers and writers wait in poll()
// on it together with a wake-up descriptor, so that once the terminal is
// done, a reader blocked on a pseudo-terminal that some background job still
// holds open, or a writer waiting on a program that never reads, is let go.
// Every descriptor is close-on-exec, and the subordinate side is opened
// without becoming the opener's controlling terminal: no program started in
// one terminal holds another terminal's side.
//
// Threads: one reader and any number of writers may use one Pty at once;
// the caller keeps writers from interleaving.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace tillerd::pty {

class Pty {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Opens a pair of the size; answers the controlling side and the
  // subordinate side's descriptor, which the caller closes once the child
  // has it.
  static Result<std::pair<std::unique_ptr<Pty>, int>> open(uint16_t cols, uint16_t rows);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Waits for output and reads up to `size` bytes; 0 at the end: the other
  // side closed, a read failed, or wake() was called and nothing is left to
  // read now.
  size_t read(char* buffer, size_t size);
  // Writes all of the bytes, waiting for room; at the deadline, or once
  // woken, fails with what was left unwritten.
  Status write(std::string_view bytes, Deadline deadline = std::nullopt);
  // Writes what fits without waiting; answers how many bytes went.
  size_t write_now(std::string_view bytes);
  Status resize(uint16_t cols, uint16_t rows);
  // Lets every read and write, now and later, stop waiting.
  void wake();
  // Hangs the pseudo-terminal up as closing its window would: our side is
  // let go (its descriptor then reads as empty), so the programs on the
  // other side get the hang-up signal and reads that find the end. Wakes
  // every wait.
  void hang_up();
  // The process group in the foreground of the terminal; -1 when there is
  // none to be had (after hang_up(), for one).
  pid_t foreground() const;

 private:
  Pty(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  int fd_;
  int wake_fd_;
};

}  // namespace tillerd::pty
