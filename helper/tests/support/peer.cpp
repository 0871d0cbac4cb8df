/*
 * Drives one loopback TCP connection to the helper for a test. The constructor connects and
 * records both port numbers. unread uses them to find the helper's end of the same connection in
 * /proc/net/tcp and read its receive queue, and read_by_helper polls that until it is zero. heard
 * and response wait on the socket through the shared readable deadline helper. close, which the
 * destructor also runs, sets fd_ to -1, and every other method checks fd_ first.
 */
#include "support/peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace helper::testing {

using Clock = std::chrono::steady_clock;

// Turns the absolute deadline into poll's millisecond timeout. A deadline already past becomes 0,
// a single check without waiting, rather than a negative timeout, which poll would take as waiting
// forever.
bool readable(int fd, Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) > 0;
}

Peer::Peer(uint16_t port) : port_(port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On any failure fd_ stays -1, so connected() reports false and the constructor does not throw.
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  sockaddr_in own{};
  socklen_t size = sizeof own;
  // getsockname gives the local port the kernel picked for this side; unread matches it as the
  // remote port of the helper's side.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0) {
    ::close(fd);
    return;
  }
  // TCP_NODELAY turns off Nagle's delay so each send leaves at once; the setsockopt result is not
  // checked.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // fd_ is set only once both calls succeeded, so a half-set-up socket is never kept.
  fd_ = fd;
  own_ = ntohs(own.sin_port);
}

Peer::~Peer() { close(); }

bool Peer::send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; after a partial
    // write the loop sends the remainder.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

void Peer::finish() {
  // SHUT_WR sends the end of stream but keeps the socket open, so the response can still be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// A line of /proc/net/tcp: "sl local rem st tx_queue:rx_queue ...", the
// addresses as hexadecimal "address:port". The helper's side of this
// connection is the one whose local port is the helper's and whose remote
// port is this side's; its rx_queue is what it has not read.
std::optional<size_t> Peer::unread() const {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    auto port_of = [](const std::string& address) {
      size_t colon = address.find(':');
      // Parses the port after the colon as hexadecimal, e.g. "0100007F:1F90" gives 8080; an
      // address with no colon yields 0.
      return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
    };
    if (port_of(local) != port_ || port_of(remote) != own_ || state != "01") continue;  // 01: established
    size_t colon = queues.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // In "tx_queue:rx_queue" the part after the colon is rx_queue, also hexadecimal.
    return std::stoul(queues.substr(colon + 1), nullptr, 16);
  }
  return std::nullopt;
}

bool Peer::read_by_helper(std::chrono::milliseconds limit) const {
  // The check comes before the sleep, so a buffer that is already read returns at once. nullopt
  // (no matching row) does not equal 0, so a vanished helper side ends in false once the limit
  // passes.
  for (auto until = Clock::now() + limit;; std::this_thread::sleep_for(10ms)) {
    if (unread() == size_t{0}) return true;
    if (Clock::now() >= until) return false;
  }
}

bool Peer::heard(std::chrono::milliseconds limit) const { return fd_ >= 0 && readable(fd_, Clock::now() + limit); }

std::optional<std::string> Peer::response(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  auto until = Clock::now() + limit;
  std::string response;
  while (true) {
    // On timeout the bytes already gathered are dropped, and the result is nullopt.
    if (!readable(fd_, until)) return std::nullopt;
    char bytes[65536];
    ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
    // recv returning 0 is the helper's end of stream; an error also ends the loop and returns what
    // was gathered.
    if (n <= 0) return response;
    response.append(bytes, static_cast<size_t>(n));
  }
}

void Peer::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close, such as the destructor's after an explicit one, do
  // nothing.
  fd_ = -1;
}

}  // namespace helper::testing
