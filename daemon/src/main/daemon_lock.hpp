// One `tillerd connect` per configuration file. Every daemon of a
// configuration reaches the same holder, and the holder sends the terminals'
// events only to the daemon that said "connected" last: a second daemon
// would take them for good, and the service would see two sessions of one
// computer, so it refuses to start instead.
//
// The lock is a record lock on a file beside the configuration file, its
// path resolved through links (see lock_place.hpp), so that daemons meet
// there whatever path names the file and whatever their TMPDIR and USER.
// The kernel lets it go when the process ends, however it ends; its
// descriptor is close-on-exec and record locks pass to no child, so neither
// the holder nor a shell ever keeps it. The file stays: removing it would
// let a third daemon lock a new file while a second still waits on the old.
// Record locks belong to the process and file, and go when any descriptor
// of the file closes: the lock file is opened by nothing else.
#pragma once

#include <string>

#include "error.hpp"

namespace tillerd::main {

class DaemonLock {
 public:
  // Takes the lock for the configuration at `config_path`, or fails with
  // "tillerd connect already runs for {} as process {}: end it before
  // starting another". Where no lock file can be made beside it, the lock
  // is taken in the private folder instead; without a private folder either
  // there is no holder to share, and nothing is locked.
  static Result<DaemonLock> take(const std::string& config_path);

  DaemonLock(DaemonLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DaemonLock& operator=(DaemonLock&&) = delete;
  ~DaemonLock();

 private:
  explicit DaemonLock(int fd) : fd_(fd) {}
  static Result<DaemonLock> hold(DaemonLock lock, const std::string& file, const std::string& config_path);
  int fd_;
};

}  // namespace tillerd::main
