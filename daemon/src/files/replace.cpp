/*
 * Replaces a file's contents by writing a new file beside it and renaming it over the old one, or
 * by truncating and writing in place when a rename would not keep the file as it was. `replace`
 * first follows symbolic links to the real target, then stats it to pick a way. For the rename it
 * creates a temporary with an exclusive open, copies the old permission bits, writes, syncs,
 * closes and renames, then syncs the folder. Any failure before the rename removes the temporary,
 * so the old file stays untouched.
 */
#include "files/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "path.hpp"

namespace tillerd::files {
namespace {

// Short writes are resumed from the first unwritten byte, and writes interrupted by a signal are
// retried.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The file a chain of symbolic links ends at (which may not exist yet).
Result<std::string> through_links(std::string file) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A failed lstat, as for a name that does not exist yet, ends the walk there, so a dangling
    // link is created at its target.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
    std::string target(4096, '\0');
    ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
    if (n < 0) return Error::last();
    // readlink does not add a terminating NUL, so the string is cut to the length it returns.
    target.resize(static_cast<size_t>(n));
    file = path::join(path::parent(file), target);
  }
  // After 40 hops the chain is treated as a loop.
  return Error::system(ELOOP);
}

// The ordinary way: truncate the file and write it.
Status in_place(const std::string& file, std::string_view bytes) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no reader; the flag is then cleared
  // so that writes block as usual.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return Error::last();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  Status wrote = write_all(fd, bytes);
  ::close(fd);
  return wrote;
}

std::string temporary_name(const std::string& folder, std::string_view name) {
  // Short enough that the name stays within the system's limit.
  std::random_device random;
  // Produces a hidden name such as ".notes.txt.tillerd-" plus eight hex digits, with the original
  // name cut to 200 bytes.
  return path::join(folder, fmt::format(".{}.tillerd-{:08x}", name.substr(0, 200), random()));
}

}  // namespace

Status replace(const std::string& path, std::string_view bytes) {
  auto target = through_links(path);
  if (!target) return std::move(target).error();
  const std::string& file = *target;

  std::optional<mode_t> mode;
  struct stat st {};
  // If stat fails, the file does not exist yet, so `mode` stays empty and the new file gets 0666
  // less the umask.
  if (::stat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::system(EISDIR);
    // A renamed file would be owned by this process, so a file owned by someone else is written in
    // place to keep its owner.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return in_place(file, bytes);
    mode = st.st_mode & 07777;
  }

  std::string folder = path::parent(file);
  auto slash = file.rfind('/');
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string temporary;
  int fd = -1;
  // O_EXCL never reuses an existing name; a clash retries with a new name, up to 16 times, and any
  // other error stops the loop.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = temporary_name(folder, name);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // A folder we may not add to can still hold a file we may write.
    if (errno == EACCES || errno == EPERM) return in_place(file, bytes);
    return Error::last();
  }

  auto fail = [&](Error error) -> Status {
    ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  };
  // fchmod sets the old bits exactly, without the umask, and does so before any byte is written.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(Error::last());
  if (Status wrote = write_all(fd, bytes); !wrote) return fail(std::move(wrote).error());
  // The data reaches the disk before the rename, so a crash cannot leave the new name over
  // unwritten content.
  if (::fsync(fd) != 0) return fail(Error::last());
  // close can report a write error that was delayed.
  if (::close(fd) != 0) {
    auto error = Error::last();
    ::unlink(temporary.c_str());
    return error;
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

}  // namespace tillerd::files
