// Reading regular files, and only those: a FIFO or a device would hang a
// read or never end. The check is made on the opened descriptor, so a file
// swapped for something else after a look at its metadata is refused too.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"

namespace tillerd::files {

// An open descriptor of a regular file, closed with the object.
class Opened {
 public:
  explicit Opened(int fd) : fd_(fd) {}
  Opened(Opened&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Opened& operator=(Opened&&) = delete;
  ~Opened();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens a regular file for reading; anything else is the error "not a regular file".
Result<Opened> open_regular(const std::string& path);

// Reads at most `limit` + 1 bytes, so a caller can tell that there was more.
Result<std::string> load(const Opened& file, uint64_t limit);

}  // namespace tillerd::files
