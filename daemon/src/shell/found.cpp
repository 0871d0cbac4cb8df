#include "shell/found.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "path.hpp"

namespace tillerd::shell {

std::optional<std::string> found(const std::string& program) {
  const char* value = std::getenv("PATH");
  std::string path = value ? value : "";
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = path::join(folder.empty() ? "." : folder, program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace tillerd::shell
