#include "files/files.hpp"

#include "path.hpp"

namespace tillerd::files {

// Nothing is normalised: ".", ".." and repeated separators stay, and no
// other form of "~" is expanded. An empty path gives the working folder with
// a separator at its end.
std::string resolve(std::string_view file_path, std::string_view cwd) {
  if (file_path == "~") return path::home();
  if (file_path.starts_with("~/")) return path::join(path::home(), file_path.substr(2));
  return path::join(cwd, file_path);
}

uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines + (text.back() != '\n');
}

}  // namespace tillerd::files
