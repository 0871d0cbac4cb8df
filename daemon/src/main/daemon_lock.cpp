#include "main/daemon_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "held/held.hpp"
#include "own_folder.hpp"
#include "path.hpp"
#include "text.hpp"

namespace tillerd::main {

DaemonLock::~DaemonLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DaemonLock> DaemonLock::take(const std::string& config_path) {
  auto own = own_folder();
  if (!own) return DaemonLock(-1);
  std::string file = path::join(*own, held::lock_name(config_path));
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return Error::last().context(fmt::format("couldn't open {}", text::lossy(file)));
  DaemonLock lock(fd);
  // A record lock, not flock(): asking for it tells who holds it. The one
  // that holds it may end between the two questions; then ask again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &whole) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) {
      return Error::last().context(fmt::format("couldn't lock {}", text::lossy(file)));
    }
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &holder) != 0) {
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
