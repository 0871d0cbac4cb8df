/*
 * Plain text helpers for joining and splitting paths, plus folder creation and the home folder
 * from the environment; make_folders walks up with parent() to create ancestors first.
 */
#include "path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace tillerd::path {

std::string join(std::string_view base, std::string_view name) {
  // Example: join("/tmp", "/etc") gives "/etc", and join("", "a") gives "a".
  if (base.empty() || name.starts_with('/')) return std::string(name);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string parent(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are dropped first, so "a/b//" gives "a", while "/" itself gives "/".
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Status make_folders(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::system(EEXIST);
  }
  std::string up = parent(path);
  // The up != path test stops the recursion at "/", whose parent is itself.
  if (!up.empty() && up != path) {
    if (auto made = make_folders(up, mode); !made) return made;
  }
  // EEXIST is tolerated so that a folder made meanwhile still counts; the stat after it confirms
  // it is a folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Error::last();
  if (::stat(path.c_str(), &st) != 0) return Error::last();
  if (!S_ISDIR(st.st_mode)) return Error::system(EEXIST);
  return {};
}

std::string home() {
  if (const char* h = std::getenv("HOME")) return h;
  if (const char* p = std::getenv("USERPROFILE")) return p;
  return "/";
}

}  // namespace tillerd::path
