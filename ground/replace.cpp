#include "replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "path.hpp"

namespace tillerd {
namespace {

// Writes all of `bytes`: at offset `at` when given, else where the file's
// own offset stands.
Status write_all(int fd, std::string_view bytes, std::optional<off_t> at = std::nullopt) {
  while (!bytes.empty()) {
    ssize_t n = at ? ::pwrite(fd, bytes.data(), bytes.size(), *at) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    if (at) *at += n;
  }
  return {};
}

// The file a chain of symbolic links ends at (which may not exist yet).
Result<std::string> through_links(std::string file) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
    std::string target(4096, '\0');
    ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
    if (n < 0) return Error::last();
    target.resize(static_cast<size_t>(n));
    file = path::join(path::parent(file), target);
  }
  return Error::system(ELOOP);
}

// The first `size` bytes of the file open as `fd`; nothing when they cannot be read.
std::optional<std::string> first_bytes(int fd, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return out;
}

// A second descriptor on the same file, for reading back what is about to
// be overwritten; -1 when the file may not be read.
int reader_of(const std::string& file, const struct stat& st) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat same {};
  if (::fstat(fd, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes a regular file in place without ever losing its old bytes: the
// new length is reserved first, so a full disk or a size limit refuses the
// write before anything changed; where the file system cannot reserve, the
// bytes about to be overwritten are kept and put back if a write fails.
Status overwrite(int fd, const std::string& file, const struct stat& st, std::string_view bytes) {
  off_t old_size = st.st_size;
  off_t new_size = static_cast<off_t>(bytes.size());
  auto back_to_old_size = [&] {
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size != old_size) (void)!::ftruncate(fd, old_size);
  };
  if (new_size > 0) {
    int reserved = ::posix_fallocate(fd, 0, new_size);
    if (reserved == ENOSPC || reserved == EDQUOT || reserved == EFBIG) {
      back_to_old_size();
      return Error::system(reserved);
    }
  }
  std::optional<std::string> kept;
  if (int reader = reader_of(file, st); reader >= 0) {
    kept = first_bytes(reader, static_cast<size_t>(std::min(old_size, new_size)));
    ::close(reader);
  }
  auto undo = [&](Error error) -> Status {
    if (kept) (void)write_all(fd, *kept, 0);
    back_to_old_size();
    return error;
  };
  if (Status wrote = write_all(fd, bytes, 0); !wrote) return undo(std::move(wrote).error());
  if (new_size < old_size && ::ftruncate(fd, new_size) != 0) return undo(Error::last());
  return {};
}

// The ordinary way, for what a rename cannot replace: the file itself is
// written. Nothing is truncated before the new bytes are sure to fit.
Status in_place(const std::string& file, std::string_view bytes, const Replacing::Unchanged& unchanged) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return Error::last();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  struct stat st {};
  Status wrote;
  if (::fstat(fd, &st) != 0) {
    wrote = Error::last();
  } else if (Status same = unchanged ? unchanged(&st) : Status{}; !same) {
    wrote = std::move(same);
  } else if (S_ISREG(st.st_mode)) {
    wrote = overwrite(fd, file, st, bytes);
  } else {
    wrote = write_all(fd, bytes);  // a FIFO or a device: there is nothing to keep
  }
  if (::close(fd) != 0 && wrote) wrote = Error::last();
  return wrote;
}

std::string temporary_name(const std::string& folder, std::string_view name) {
  // Short enough that the name stays within the system's limit.
  std::random_device random;
  return path::join(folder, fmt::format(".{}.tillerd-{:08x}", name.substr(0, 200), random()));
}

}  // namespace

Status replace_file(const std::string& path, std::string_view bytes, const Replacing& how) {
  auto target = through_links(path);
  if (!target) return std::move(target).error();
  const std::string& file = *target;
  const Replacing::Unchanged& unchanged = how.unchanged;

  std::optional<mode_t> mode = how.mode;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::system(EISDIR);
    if (how.in_place && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
      return in_place(file, bytes, unchanged);
    }
    if (!mode) mode = st.st_mode & 07777;
  }

  std::string folder = path::parent(file);
  auto slash = file.rfind('/');
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = temporary_name(folder, name);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, how.mode.value_or(0666));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // A folder we may not add to can still hold a file we may write.
    if (how.in_place && (errno == EACCES || errno == EPERM)) return in_place(file, bytes, unchanged);
    return Error::last();
  }

  auto fail = [&](Error error) -> Status {
    ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  };
  if (mode && ::fchmod(fd, *mode) != 0) return fail(Error::last());
  if (Status wrote = write_all(fd, bytes); !wrote) return fail(std::move(wrote).error());
  if (::fsync(fd) != 0) return fail(Error::last());
  if (::close(fd) != 0) {
    auto error = Error::last();
    ::unlink(temporary.c_str());
    return error;
  }
  if (unchanged) {
    struct stat now {};
    bool there = ::stat(file.c_str(), &now) == 0;
    if (Status same = unchanged(there ? &now : nullptr); !same) {
      ::unlink(temporary.c_str());
      return same;
    }
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    auto error = Error::last();
    ::unlink(temporary.c_str());
    return error;
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tillerd
