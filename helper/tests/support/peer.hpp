// One connection to the helper's server that a test drives step by step:
// bytes go when the test sends them, the connection ends when the test
// closes it, and the test can see how much of what it sent the helper has
// read, so that it waits for the helper's state instead of a length of time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace helper::testing {

using namespace std::chrono_literals;

// Whether `fd` has something to read (or has ended) before `until`.
bool readable(int fd, std::chrono::steady_clock::time_point until);

class Peer {
 public:
  // Connects to 127.0.0.1:port; connected() says whether it could.
  explicit Peer(uint16_t port);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes` as one write.
  bool send(const std::string& bytes);
  // Closes the sending side: the helper reads the end of the request.
  void finish();
  // Bytes sent that the helper has not read yet (its side of the
  // connection, in /proc/net/tcp); nothing when that side is not there.
  std::optional<size_t> unread() const;
  // Waits up to `limit` until the helper has read all that was sent.
  bool read_by_helper(std::chrono::milliseconds limit = 20s) const;
  // Whether the helper has sent something or closed, within `limit`.
  bool heard(std::chrono::milliseconds limit) const;
  // What the helper sends until it closes the connection; nothing when the
  // limit passes with the connection still open.
  std::optional<std::string> response(std::chrono::milliseconds limit = 10s);
  // Ends the connection from this side.
  void close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;  // the helper's
  uint16_t own_ = 0;   // this side's
};

}  // namespace helper::testing
