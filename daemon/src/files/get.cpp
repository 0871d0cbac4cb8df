// `get_file`: a file's bytes, at most 50 MiB, read no further than that.
#include <sys/stat.h>

#include <fmt/format.h>

#include "files/files.hpp"
#include "files/load.hpp"
#include "text.hpp"

namespace tillerd::files {

// The size is checked by path first, so a file over the limit is refused without being read; the
// reading itself goes through an opened descriptor, and load takes at most get_limit + 1 bytes of
// it.
Result<std::string> get(const std::string& path) {
  std::string shown = text::lossy(path);
  auto too_big = [&](uint64_t size) {
    return Error(fmt::format("{} is {} MB; the most get_file returns is {} MB", shown, size / 1048576,
                             get_limit / 1048576));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::last().context(fmt::format("there is no file at {}", shown));
  if (S_ISDIR(st.st_mode)) return Error(fmt::format("{} is a folder, not a file", shown));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} isn't a regular file", shown));
  // The size is shown in whole MiB, rounded down: a file of 52428801 bytes is over the limit yet
  // reads as "50 MB".
  if (static_cast<uint64_t>(st.st_size) > get_limit) return too_big(static_cast<uint64_t>(st.st_size));

  auto file = open_regular(path);
  if (!file) return std::move(file).error().context(fmt::format("couldn't read {}", shown));
  auto bytes = load(*file, get_limit);
  if (!bytes) return std::move(bytes).error().context(fmt::format("couldn't read {}", shown));
  if (bytes->size() > get_limit) {  // it grew since its size was looked up
    struct stat now {};
    // The size fstat gives now is shown, or, if that fails, the get_limit + 1 bytes that were
    // read.
    return too_big(::fstat(file->fd(), &now) == 0 ? static_cast<uint64_t>(now.st_size) : bytes->size());
  }
  return bytes;
}

}  // namespace tillerd::files
