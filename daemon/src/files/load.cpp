/*
 * Opens a path as a regular file and reads it up to a bound. open_regular opens without blocking,
 * checks the type on the descriptor itself, then clears O_NONBLOCK so that load's reads block as
 * usual; load reads in 64 KiB pieces until it holds limit + 1 bytes or meets end of file.
 */
#include "files/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace tillerd::files {

Opened::~Opened() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Opened> open_regular(const std::string& path) {
  // Not blocking, so that opening a FIFO without a writer returns at once.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::last();
  // From here the descriptor belongs to file, so every early return closes it.
  Opened file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::last();
  if (S_ISDIR(st.st_mode)) return Error::system(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<std::string> load(const Opened& file, uint64_t limit) {
  struct stat st {};
  std::string out;
  if (::fstat(file.fd(), &st) == 0 && st.st_size > 0) {
    // One byte more than the size is reserved, so the extra byte that shows there was more fits
    // without growing the string.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit) + 1));
  }
  // Adding 1 to the largest limit would wrap to 0 and read nothing, so that limit is used as it
  // is.
  uint64_t want = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
  char buffer[1 << 16];
  while (out.size() < want) {
    size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, want - out.size()));
    ssize_t n = ::read(file.fd(), buffer, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tillerd::files
