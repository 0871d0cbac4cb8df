#include "main/daemon_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "held/held.hpp"
#include "main/lock_place.hpp"
#include "own_folder.hpp"
#include "path.hpp"
#include "text.hpp"

namespace tillerd::main {
namespace {

// How long a daemon that finds the lock taken waits for its holder to write
// its process id, in steps: the holder writes it just after taking the lock.
constexpr int holder_looks = 100;
constexpr auto holder_step = std::chrono::milliseconds(10);

// The lock file, made 0600 when missing. Only a plain file will do: a link
// is not followed, and a pipe planted there neither blocks nor serves.
Result<int> open_lock(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0 && (errno == ELOOP || errno == EISDIR)) {
    return Error(fmt::format("{} isn't a file: remove it", text::lossy(file)));
  }
  if (fd < 0) return Error::last().context(fmt::format("couldn't open {}", text::lossy(file)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error error = Error::last().context(fmt::format("couldn't open {}", text::lossy(file)));
    ::close(fd);
    return error;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("{} isn't a file: remove it", text::lossy(file)));
  }
  return fd;
}

// Whether this process may make files in `folder`: a read-only file system
// or a folder that is not ours to write in says no.
bool takes_new_files(const std::string& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
}

// The process that wrote itself into the lock file, while it runs. Nothing
// when none is written yet, or when the one written has ended: the daemon
// that has just taken the lock has not yet replaced its predecessor's.
std::optional<pid_t> written_holder(int fd) {
  char text[32];
  ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  auto [end, failed] = std::from_chars(text, text + n, pid);
  if (failed != std::errc() || end == text || pid <= 0) return std::nullopt;
  if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
  return pid;
}

// Writes this process's id into the held lock file, for a daemon refused
// later to name. A failure leaves the lock held all the same: only the name
// in a refusal is missing.
void write_holder(int fd) {
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0) return;
  (void)!::pwrite(fd, pid.data(), pid.size(), 0);
}

}  // namespace

DaemonLock::~DaemonLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DaemonLock> DaemonLock::take(const std::string& config_path) {
  // A path that does not resolve names no configuration that could be
  // loaded or saved: the daemon ends at that, and the lock only has to be
  // taken somewhere meanwhile.
  auto resolved = resolved_config(config_path);
  if (resolved) {
    std::string file = lock_beside(*resolved);
    auto fd = open_lock(file);
    if (fd) return hold(DaemonLock(*fd), file, config_path);
    if (takes_new_files(path::parent(file))) return std::move(fd).error();
  }
  // A folder that takes no new file leaves the private folder, which only
  // daemons of the same TMPDIR and USER share; its lock is named from the
  // resolved path, so links still meet there.
  auto own = own_folder();
  if (!own) return DaemonLock(-1);
  std::string file = path::join(*own, held::lock_name(resolved ? *resolved : config_path));
  auto fd = open_lock(file);
  if (!fd) return std::move(fd).error();
  return hold(DaemonLock(*fd), file, config_path);
}

Result<DaemonLock> DaemonLock::hold(DaemonLock lock, const std::string& file, const std::string& config_path) {
  for (int look = 0; look < holder_looks;) {
    if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) {
      write_holder(lock.fd_);
      return lock;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Error::last().context(fmt::format("couldn't lock {}", text::lossy(file)));
    if (auto holder = written_holder(lock.fd_)) {
      return Error(fmt::format("tillerd connect already runs for {} as process {}: end it before starting another",
                               text::lossy(config_path), *holder));
    }
    std::this_thread::sleep_for(holder_step);
    ++look;
  }
  // Held all along by one that never wrote its name (it could not write).
  return Error(fmt::format("tillerd connect already runs for {}: end it before starting another",
                           text::lossy(config_path)));
}

}  // namespace tillerd::main
