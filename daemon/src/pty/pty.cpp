#include "pty/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tillerd::pty {
namespace {

// poll() until one of the descriptors is ready or the deadline passes; the
// answer is poll's, 0 at the deadline.
int wait(pollfd* fds, nfds_t count, Pty::Deadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    int ready = ::poll(fds, count, timeout);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

}  // namespace

Result<std::pair<std::unique_ptr<Pty>, int>> Pty::open(uint16_t cols, uint16_t rows) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::last();
  auto fail = [&](int sub = -1) {
    Error error = Error::last();
    if (sub >= 0) ::close(sub);
    ::close(fd);
    return error;
  };
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0) return fail();
  struct winsize size {};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(fd, TIOCSWINSZ, &size) != 0) return fail();
  char name[128];
  if (::ptsname_r(fd, name, sizeof name) != 0) return fail();
  int sub = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (sub < 0) return fail();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(sub);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail(sub);
  return std::pair{std::unique_ptr<Pty>(new Pty(fd, wake_fd)), sub};
}

Pty::~Pty() {
  ::close(fd_);
  ::close(wake_fd_);
}

size_t Pty::read(char* buffer, size_t size) {
  for (;;) {
    // Output still there is read before a wake-up counts.
    ssize_t n = ::read(fd_, buffer, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return 0;
    if (errno == EINTR) continue;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (wait(fds, 2, std::nullopt) < 0) return 0;
    if (fds[0].revents == 0 && fds[1].revents != 0) return 0;
  }
}

Status Pty::write(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Error::last();
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    int ready = wait(fds, 2, deadline);
    if (ready < 0) return Error::last();
    if (fds[0].revents != 0) continue;  // room, or an error the next write reports
    std::string left = std::to_string(bytes.size()) + " bytes were not typed";
    if (ready == 0) return Error(left).context("the program in the terminal isn't reading its input");
    return Error(left).context("the terminal closed");
  }
  return {};
}

size_t Pty::write_now(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

Status Pty::resize(uint16_t cols, uint16_t rows) {
  struct winsize size {};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(fd_, TIOCSWINSZ, &size) != 0) return Error::last();
  return {};
}

void Pty::wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Pty::hang_up() {
  // The descriptor's number stays valid for the other threads that use it:
  // it now names /dev/null, and the controlling side's last reference goes.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup3(null, fd_, O_CLOEXEC);
    ::close(null);
  }
  wake();
}

pid_t Pty::foreground() const { return ::tcgetpgrp(fd_); }

}  // namespace tillerd::pty
