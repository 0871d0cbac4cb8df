/*
 * Finds the user's name and, from it, the per-user private folder under TMPDIR. own_folder() makes
 * the folder with its ancestors, then opens it without following a final link. Through that
 * descriptor it checks that the folder is a directory owned by the effective user, then sets mode
 * 0700.
 */
#include "own_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "path.hpp"
#include "text.hpp"

namespace tillerd {

std::string user_name() {
  const char* user = std::getenv("USER");
  // A USER that is unset, empty or not UTF-8 falls through to the user database.
  if (user && *user && text::valid_utf8(user)) return user;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit; 4096 is then the first size.
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int failed = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles until it holds 1 MiB; an ERANGE past
    // that gives an empty name.
    if (failed == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A failed lookup, no entry, or a name that is not UTF-8 each give "", which leaves the folder
    // named "ostrel-".
    if (failed || !found || !found->pw_name || !text::valid_utf8(found->pw_name)) return "";
    return found->pw_name;
  }
}

Result<std::string> own_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = path::join(tmp ? tmp : "/tmp", "ostrel-" + user_name());

  // make_folders accepts an existing folder whoever owns it; ownership is checked below.
  if (auto made = path::make_folders(folder, 0700); !made) return std::move(made).error();

  // Check and set the mode through one descriptor, opened without following a
  // link, so nothing can swap the folder between the check and the chmod.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP means the last component is a symbolic link, ENOTDIR that it is not a directory;
    // either way the path is not the user's own folder.
    if (errno == ELOOP || errno == ENOTDIR) return Error(fmt::format("{} belongs to someone else", folder));
    return Error::last();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = Error::last();
    ::close(fd);
    return e;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Error(fmt::format("{} belongs to someone else", folder));
  }
  if (::fchmod(fd, 0700) != 0) {
    auto e = Error::last();
    ::close(fd);
    return e;
  }
  ::close(fd);
  return folder;
}

}  // namespace tillerd
