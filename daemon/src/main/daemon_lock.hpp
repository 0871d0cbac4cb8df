// One `tillerd connect` per configuration. Every daemon of a configuration
// reaches the same holder, and the holder sends the terminals' events only
// to the daemon that said "connected" last: a second daemon would take them
// for good, so it refuses to start instead.
//
// The lock is a record lock on a file in the private folder, named from the
// configuration file's path as the holder's socket is. The kernel lets it go
// when the process ends, however it ends; its descriptor is close-on-exec
// and record locks pass to no child, so neither the holder nor a shell ever
// keeps it.
#pragma once

#include <string>

#include "error.hpp"

namespace tillerd::main {

class DaemonLock {
 public:
  // Takes the lock for the configuration at `config_path`, or fails with
  // "tillerd connect already runs for {} as process {}: end it before
  // starting another". Without a private folder there is no holder to
  // share, and nothing is locked.
  static Result<DaemonLock> take(const std::string& config_path);

  DaemonLock(DaemonLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DaemonLock& operator=(DaemonLock&&) = delete;
  ~DaemonLock();

 private:
  explicit DaemonLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tillerd::main
