// Speaking to a holder the way a daemon does, over a raw socket, and
// starting and stopping real `tillerd hold` processes for tests. A test that
// starts a holder stops it (HeldHolder does, when it goes), so none outlives
// the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "daemon_process.hpp"

namespace support {

inline constexpr milliseconds holder_wait{60'000};

class HolderPeer {
 public:
  // Connects; throws when nothing listens.
  explicit HolderPeer(const std::string& socket);
  ~HolderPeer();
  HolderPeer(const HolderPeer&) = delete;
  HolderPeer& operator=(const HolderPeer&) = delete;

  // The next line without its line feed; nothing at the end or after the timeout.
  std::optional<std::string> line(milliseconds timeout = holder_wait);
  // Sends the text as it is (add the line feed yourself).
  void send(const std::string& text);
  // True once the holder has closed this connection (lines before are skipped).
  bool ended(milliseconds timeout = holder_wait);
  // The pid at the other end.
  pid_t holder_pid() const;
  void close();

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Runs `tillerd hold <socket>`, its log appended to `log`, until it detaches.
void launch_holder(const std::string& socket, const std::string& log, const EnvChanges& env = {});
// The same, then waits until a holder greets there; its pid.
pid_t start_holder(const std::string& socket, const std::string& log, const EnvChanges& env = {});
// Tells whatever holder answers on `socket` to stop, and waits for it to go.
void stop_holder(const std::string& socket);
// True once the process has ended (a zombie counts as ended).
bool gone(pid_t pid);
bool wait_gone(pid_t pid, milliseconds timeout = holder_wait);

// A holder for one test, stopped when the object goes.
class HeldHolder {
 public:
  HeldHolder(std::string socket, const std::string& log, const EnvChanges& env = {})
      : socket_(std::move(socket)), pid_(start_holder(socket_, log, env)) {}
  ~HeldHolder() { stop_holder(socket_); }
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  pid_t pid_;
};

}  // namespace support
