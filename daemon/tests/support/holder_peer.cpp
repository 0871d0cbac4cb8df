/*
 * Gives tests the client end of a holder's Unix socket. HolderPeer connects, reads line-delimited
 * replies through its own buffer, sends raw text and reports the peer's pid. launch_holder and
 * start_holder run `tillerd hold` and retry the socket until a first line arrives. stop_holder
 * sends a stop request and then watches /proc until that pid has ended.
 */
#include "holder_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "process.hpp"
#include "processes.hpp"

namespace support {
namespace {

int connect_to(const std::string& socket) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied into the zeroed address, so the path stays
  // NUL-terminated.
  std::strncpy(to.sun_path, socket.c_str(), sizeof to.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

HolderPeer::HolderPeer(const std::string& socket) : fd_(connect_to(socket)) {
  if (fd_ < 0) throw std::runtime_error("nothing answers on " + socket + ": " + std::strerror(errno));
}

HolderPeer::~HolderPeer() { close(); }

void HolderPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> HolderPeer::line(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A whole line already buffered is returned at once, and any bytes after it stay in buffer_
    // for the next call.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{fd_, POLLIN, 0};
    // A poll timeout loops back to the deadline check above, which then returns nothing.
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // The peer closing the connection, or a read error, also gives nothing, even when a partial
    // line is buffered.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void HolderPeer::send(const std::string& text) {
  if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error(std::string("couldn't write to the holder: ") + std::strerror(errno));
  }
}

bool HolderPeer::ended(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // Data still arriving is read and thrown away; only end of file or a connection reset counts
    // as closed.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

pid_t HolderPeer::holder_pid() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  // SO_PEERCRED reports the peer's credentials from when the connection was made, and -1 is
  // returned if they can't be read.
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
  return peer.pid;
}

void launch_holder(const std::string& socket, const std::string& log, const EnvChanges& env) {
  int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("couldn't open " + log);
  tillerd::process::Spawn launch;
  launch.argv = {TILLERD_BINARY, "hold", socket};
  launch.env = environment_with(env);
  launch.err = log_fd;
  auto started = tillerd::process::spawn(launch);
  ::close(log_fd);
  if (!started) throw std::runtime_error("couldn't start the holder: " + started.error().short_form());
  (void)tillerd::process::wait(*started);
}

pid_t start_holder(const std::string& socket, const std::string& log, const EnvChanges& env) {
  launch_holder(socket, log, env);
  auto deadline = std::chrono::steady_clock::now() + holder_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      HolderPeer peer(socket);
      // A failed connect throws and is retried every 20 ms until holder_wait runs out. The holder
      // counts as up once a connection yields its first line.
      if (peer.line()) return peer.holder_pid();
    } catch (const std::runtime_error&) {
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  throw std::runtime_error("the holder never answered on " + socket);
}

void stop_holder(const std::string& socket) {
  try {
    HolderPeer peer(socket);
    // The pid is read before stop is sent, while the connection is still open.
    pid_t pid = peer.holder_pid();
    peer.send("{\"method\":\"stop\"}\n");
    peer.ended();
    wait_gone(pid);
  } catch (const std::runtime_error&) {
    // nothing answers: nothing to stop
  }
}

bool gone(pid_t pid) {
  std::string all = read_proc("/proc/" + std::to_string(pid) + "/stat");
  auto close = all.rfind(')');
  // The state letter sits two characters past the last ')', because the parenthesised command name
  // may itself hold ')' or spaces. An unreadable stat counts as gone, and so do 'Z' (zombie) and
  // 'X' (dead).
  return close == std::string::npos || close + 2 >= all.size() || all[close + 2] == 'Z' || all[close + 2] == 'X';
}

bool wait_gone(pid_t pid, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

}  // namespace support
