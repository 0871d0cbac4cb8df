#include "main/daemon_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "held/held.hpp"
#include "main/lock_place.hpp"
#include "own_folder.hpp"
#include "path.hpp"
#include "text.hpp"

namespace tillerd::main {
namespace {

// The lock file, made 0600 when missing. Only a plain file will do: a link
// is not followed, and a pipe planted there neither blocks nor serves.
Result<int> open_lock(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return Error::last().context(fmt::format("couldn't open {}", text::lossy(file)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error error = Error::last().context(fmt::format("couldn't open {}", text::lossy(file)));
    ::close(fd);
    return error;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("{} isn't a file", text::lossy(file)));
  }
  return fd;
}

}  // namespace

DaemonLock::~DaemonLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DaemonLock> DaemonLock::take(const std::string& config_path) {
  auto resolved = resolved_config(config_path);
  if (resolved) {
    std::string file = lock_beside(*resolved);
    if (auto fd = open_lock(file)) return hold(DaemonLock(*fd), file, config_path);
  }
  // A folder that takes no new file (read-only, or not ours) leaves the
  // private folder, which only daemons of the same TMPDIR and USER share;
  // its lock is named from the resolved path, so links still meet there.
  auto own = own_folder();
  if (!own) return DaemonLock(-1);
  std::string file = path::join(*own, held::lock_name(resolved ? *resolved : config_path));
  auto fd = open_lock(file);
  if (!fd) return std::move(fd).error();
  return hold(DaemonLock(*fd), file, config_path);
}

Result<DaemonLock> DaemonLock::hold(DaemonLock lock, const std::string& file, const std::string& config_path) {
  // A record lock, not flock(): asking for it tells who holds it. The one
  // that holds it may end between the two questions; then ask again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock.fd_, F_SETLK, &whole) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) {
      return Error::last().context(fmt::format("couldn't lock {}", text::lossy(file)));
    }
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if (::fcntl(lock.fd_, F_GETLK, &holder) != 0) {
      return Error::last().context(fmt::format("couldn't lock {}", text::lossy(file)));
    }
    if (holder.l_type != F_UNLCK) {
      return Error(fmt::format("tillerd connect already runs for {} as process {}: end it before starting another",
                               text::lossy(config_path), holder.l_pid));
    }
  }
  return Error(fmt::format("couldn't lock {}: it was taken and let go again and again", text::lossy(file)));
}

}  // namespace tillerd::main
