#include "main/own_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "path.hpp"
#include "text.hpp"

namespace tillerd::main {

Result<std::string> own_folder() {
  const char* tmp = std::getenv("TMPDIR");
  const char* user = std::getenv("USER");
  std::string name = "ostrel-";
  if (user && text::valid_utf8(user)) name += user;
  std::string folder = path::join(tmp ? tmp : "/tmp", name);

  if (auto made = path::make_folders(folder, 0700); !made) return std::move(made).error();

  // Check and set the mode through one descriptor, opened without following a
  // link, so nothing can swap the folder between the check and the chmod.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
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

}  // namespace tillerd::main
