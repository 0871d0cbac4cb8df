/*
 * Holds the socket calls the holder and its daemons share, each built on one sockaddr_un made from
 * a path. Blocking calls retry on EINTR and otherwise hand back the system's error, closing any
 * socket they made before failing. LineReader keeps the bytes after the last whole line in buffer_
 * and remembers how far it has searched, so each byte is scanned for a line feed only once.
 */
#include "held/wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text.hpp"

namespace tillerd::held::wire {
namespace {

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, so a path of sizeof sun_path bytes or
  // more is refused.
  if (path.size() >= sizeof to.sun_path) return Error::system(ENAMETOOLONG);
  std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
  return to;
}

}  // namespace

Result<int> connect(const std::string& path) {
  auto to = address(path);
  if (!to) return std::move(to).error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::last();
  int done;
  do {
    done = ::connect(fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
  } while (done != 0 && errno == EINTR);
  if (done != 0) {
    auto e = Error::last();
    ::close(fd);
    return e;
  }
  return fd;
}

bool answers(const std::string& path) {
  auto to = address(path);
  if (!to) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int done;
  do {
    done = ::connect(fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
  } while (done != 0 && errno == EINTR);
  // On a nonblocking socket, EINPROGRESS means the connection is under way and EAGAIN means a full
  // backlog; both count as a listener, while errors such as ENOENT or ECONNREFUSED do not.
  bool alive = done == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return alive;
}

Result<int> listen(const std::string& path) {
  auto at = address(path);
  if (!at) return std::move(at).error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::last();
  // Whoever can connect gets a shell as this user: the socket is for this
  // user alone, besides the folder's own 0700 and the peer check on accept.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*at), sizeof *at) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // errno is captured before close, which could overwrite it.
    auto e = Error::last();
    ::close(fd);
    return e;
  }
  return fd;
}

Result<bool> same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return Error::last();
  return peer.uid == ::geteuid();
}

Result<int> duplicate(int fd) {
  // F_DUPFD_CLOEXEC takes the lowest free descriptor at or above 3, so the copy never lands on
  // standard input, output or error.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Error::last();
  return copy;
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last();
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::optional<std::string>> LineReader::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos || (ended_ && !buffer_.empty())) {
      if (end == std::string::npos) end = buffer_.size();
      std::string line = buffer_.substr(0, end);
      // The line feed is dropped along with the line; an unterminated last line empties the
      // buffer.
      buffer_.erase(0, end < buffer_.size() ? end + 1 : end);
      scanned_ = 0;
      if (!text::valid_utf8(line)) return Error("stream did not contain valid UTF-8");
      return std::optional(std::move(line));
    }
    // Everything buffered so far holds no line feed, so the next search starts where this one
    // ended.
    scanned_ = buffer_.size();
    if (ended_) return std::optional<std::string>();
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::system(ETIMEDOUT);
      pollfd wait{fd_, POLLIN, 0};
      // The extra millisecond makes up for truncating to whole milliseconds; after a timeout or
      // EINTR, the loop checks the deadline again.
      int ready = ::poll(&wait, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno != EINTR) return Error::last();
      if (ready <= 0) continue;
    }
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last();
    }
    if (n == 0) {
      // Once the stream has ended, later calls return the remainder and then nothing, and never
      // read again.
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace tillerd::held::wire
