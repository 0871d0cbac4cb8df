// One `tillerd connect` per configuration file. Every daemon of a
// configuration reaches the same holder, and the holder sends the terminals'
// events only to the daemon that said "connected" last: a second daemon
// would take them for good, and the service would see two sessions of one
// computer, so it refuses to start instead.
//
// The lock is a flock() on a file beside the configuration file, its path
// resolved through links (see lock_place.hpp), so that daemons meet there
// whatever path names the file and whatever their TMPDIR and USER. It
// belongs to the lock's own open file, not to the process: the file tools
// run in this process, and the agent's reading of the lock file opens and
// closes the file again without letting the lock go (a record lock would
// go with that close). The kernel lets it go when the process ends, however
// it ends; its descriptor is close-on-exec, so neither the holder nor a
// shell keeps it. Since such a lock does not tell who holds it, the holder
// writes its process id into the file. The file stays: removing it would
// let a third daemon lock a new file while a second still waits on the old.
#pragma once

#include <string>

#include "error.hpp"

namespace tillerd::main {

class DaemonLock {
 public:
  // Takes the lock for the configuration at `config_path`, or fails with
  // "tillerd connect already runs for {} as process {}: end it before
  // starting another". Only where the configuration's folder takes no new
  // file (read-only, or not ours to write in) is the lock taken in the
  // private folder instead; anything else in the way (a link or a folder in
  // the lock file's place, no descriptor left) refuses to start, saying
  // why. Without a private folder either there is no holder to share, and
  // nothing is locked.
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
