// `write`, `put_file` and `edit`: each replaces a whole file (replace.hpp).
#include <sys/stat.h>

#include <fmt/format.h>

#include "files/files.hpp"
#include "files/load.hpp"
#include "files/replace.hpp"
#include "path.hpp"
#include "text.hpp"

namespace tillerd::files {
namespace {

// Makes the file's missing folders; the system's error alone on failure.
Status make_parents(const std::string& path) {
  std::string parent = path::parent(path);
  if (parent.empty()) return {};
  return path::make_folders(parent, 0777);
}

}  // namespace

Result<std::string> write(const std::string& path, std::string_view content) {
  if (auto made = make_parents(path); !made) return std::move(made).error();
  std::string shown = text::lossy(path);
  if (auto wrote = replace(path, content); !wrote) {
    return std::move(wrote).error().context(fmt::format("couldn't write {}", shown));
  }
  return fmt::format("Wrote {} lines to {}.", count_lines(content), shown);
}

Result<std::string> put(const std::string& path, std::string_view bytes) {
  std::string shown = text::lossy(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error(fmt::format("{} is a folder", shown));
  if (auto made = make_parents(path); !made) return std::move(made).error();
  if (auto wrote = replace(path, bytes); !wrote) {
    return std::move(wrote).error().context(fmt::format("couldn't write {}", shown));
  }
  return fmt::format("Wrote {} bytes to {}", bytes.size(), shown);
}

Result<std::string> edit(const std::string& path, std::string_view old_string, std::string_view new_string,
                         bool replace_all) {
  if (old_string == new_string) return Error("old_string and new_string are the same");
  if (old_string.empty()) return Error("old_string is empty; to write a whole file, use write");
  std::string shown = text::lossy(path);
  auto loaded = load_all(path);
  if (!loaded) return std::move(loaded).error().context(fmt::format("couldn't read {}", shown));
  const std::string& before = *loaded;
  if (!text::valid_utf8(before)) {
    return Error("stream did not contain valid UTF-8").context(fmt::format("couldn't read {}", shown));
  }

  size_t count = 0;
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
  after.reserve(before.size() + count * new_string.size());
  size_t from = 0;
  for (size_t at = before.find(old_string); at != std::string::npos;
       at = before.find(old_string, at + old_string.size())) {
    after.append(before, from, at - from);
    after.append(new_string);
    from = at + old_string.size();
  }
  after.append(before, from, std::string::npos);

  if (auto wrote = replace(path, after); !wrote) return std::move(wrote).error();
  size_t replaced = replace_all ? count : 1;
  return fmt::format("Edited {}: replaced {} occurrence{}.", shown, replaced, replace_all && count != 1 ? "s" : "");
}

}  // namespace tillerd::files
