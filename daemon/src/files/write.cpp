// `write`, `put_file` and `edit`: each replaces a whole file (replace.hpp).
// An edit replaces only the file it read, and works on at most 50 MiB, as
// much as get_file gives.
#include <sys/stat.h>

#include <fmt/format.h>

#include "files/files.hpp"
#include "files/load.hpp"
#include "path.hpp"
#include "replace.hpp"
#include "text.hpp"

namespace tillerd::files {
namespace {

// Makes the file's missing folders; the system's error alone on failure.
Status make_parents(const std::string& path) {
  // A bare file name has an empty parent, meaning the working folder, so there is nothing to
  // create.
  std::string parent = path::parent(path);
  if (parent.empty()) return {};
  return path::make_folders(parent, 0777);
}

}  // namespace

Result<std::string> write(const std::string& path, std::string_view content) {
  if (auto made = make_parents(path); !made) return std::move(made).error();
  std::string shown = text::lossy(path);
  if (auto wrote = replace_file(path, content); !wrote) {
    return std::move(wrote).error().context(fmt::format("couldn't write {}", shown));
  }
  // count_lines counts a last line without a newline: "a\nb" gives 2, "a\n" gives 1, and "" gives
  // 0.
  return fmt::format("Wrote {} lines to {}.", count_lines(content), shown);
}

Result<std::string> put(const std::string& path, std::string_view bytes) {
  std::string shown = text::lossy(path);
  struct stat st {};
  // A failed stat, such as for a file that does not exist yet, goes on to the write; only an
  // existing folder is refused here.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error(fmt::format("{} is a folder", shown));
  if (auto made = make_parents(path); !made) return std::move(made).error();
  if (auto wrote = replace_file(path, bytes); !wrote) {
    return std::move(wrote).error().context(fmt::format("couldn't write {}", shown));
  }
  return fmt::format("Wrote {} bytes to {}", bytes.size(), shown);
}

Result<std::string> edit(const std::string& path, std::string_view old_string, std::string_view new_string,
                         bool replace_all, const std::function<void()>& meanwhile) {
  // Identical strings are rejected before the file is touched.
  if (old_string == new_string) return Error("old_string and new_string are the same");
  if (old_string.empty()) return Error("old_string is empty; to write a whole file, use write");
  std::string shown = text::lossy(path);
  auto cannot_read = [&](Error error) { return std::move(error).context(fmt::format("couldn't read {}", shown)); };
  auto too_big = [&](uint64_t size) {
    return Error(fmt::format("{} is {} MB; edit works on files of at most {} MB, so change it with bash, such as sed",
                             shown, size / 1048576, edit_limit / 1048576));
  };
  auto file = open_regular(path);
  if (!file) return cannot_read(std::move(file).error());
  // What the file was when it was read: if another one takes its place, or
  // it is written meanwhile, the edit would undo that, so it stops instead.
  struct stat read_as {};
  // fstat on the open descriptor describes the very file that is loaded, even if the path is
  // swapped afterwards.
  if (::fstat(file->fd(), &read_as) != 0) return cannot_read(Error::last());
  if (static_cast<uint64_t>(read_as.st_size) > edit_limit) return too_big(static_cast<uint64_t>(read_as.st_size));
  auto loaded = load(*file, edit_limit);
  if (!loaded) return cannot_read(std::move(loaded).error());
  // The size is checked again after loading, since the file can grow between fstat and load.
  if (loaded->size() > edit_limit) return too_big(loaded->size());  // it grew since it was opened
  const std::string& before = *loaded;
  if (!text::valid_utf8(before)) return cannot_read(Error("stream did not contain valid UTF-8"));

  size_t count = 0;
  // The search resumes after each match, so matches never overlap: "aa" occurs once in "aaa".
  for (size_t at = before.find(old_string); at != std::string::npos;
       at = before.find(old_string, at + old_string.size())) {
    ++count;
  }
  if (count == 0) {
    return Error(fmt::format(
        "old_string isn't in {}; read the file and copy the text exactly, with its whitespace", shown));
  }
  if (count > 1 && !replace_all) {
    return Error(fmt::format(
        "old_string occurs {} times; give more of the surrounding text to make it unique, or set replace_all",
        count));
  }

  std::string after;
  // The reserve is at least the final size, because each replacement removes old_string's length
  // as well.
  after.reserve(before.size() + count * new_string.size());
  size_t from = 0;
  // This is the same non-overlapping scan as the count. A match count above 1 only gets here with
  // replace_all, so this loop replaces every match.
  for (size_t at = before.find(old_string); at != std::string::npos;
       at = before.find(old_string, at + old_string.size())) {
    after.append(before, from, at - from);
    after.append(new_string);
    from = at + old_string.size();
  }
  after.append(before, from, std::string::npos);

  // meanwhile runs after the new text is built and before the file is replaced.
  if (meanwhile) meanwhile();
  // The file must still have the device, inode, size and modification time it had when read. A
  // null `now`, meaning the file is gone, also stops the edit.
  auto unchanged = [&](const struct stat* now) -> Status {
    if (now && now->st_dev == read_as.st_dev && now->st_ino == read_as.st_ino && now->st_size == read_as.st_size &&
        now->st_mtim.tv_sec == read_as.st_mtim.tv_sec && now->st_mtim.tv_nsec == read_as.st_mtim.tv_nsec) {
      return {};
    }
    return Error(fmt::format("{} changed while it was being edited; read it again and redo the edit", shown));
  };
  if (auto wrote = replace_file(path, after, Replacing().if_unchanged(unchanged)); !wrote) {
    return std::move(wrote).error();
  }
  size_t replaced = replace_all ? count : 1;
  // Only replace_all with a count other than 1 is plural: 3 matches give "3 occurrences", and a
  // single edit gives "1 occurrence".
  return fmt::format("Edited {}: replaced {} occurrence{}.", shown, replaced, replace_all && count != 1 ? "s" : "");
}

}  // namespace tillerd::files
