#include "main/lock_place.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "path.hpp"
#include "text.hpp"

namespace tillerd::main {
namespace {

// As many links as the system itself follows in one path.
constexpr int link_limit = 40;

Result<std::string> link_target(const std::string& link) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return Error::last();
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The last name of a path, which the caller keeps as it is.
std::string last_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<std::string> resolved_config(const std::string& config_path) {
  auto failed = [&](Error error) {
    return std::move(error).context(fmt::format("couldn't resolve {}", text::lossy(config_path)));
  };
  // The file itself may be a link, to a file that is not there yet.
  std::string path = config_path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == link_limit) return failed(Error::system(ELOOP));
    auto target = link_target(path);
    if (!target) return failed(std::move(target).error());
    path = path::join(path::parent(path), *target);
  }
  std::string name = last_name(path);
  if (name.empty() || name == "." || name == "..") return failed(Error::system(EISDIR));
  // A bare name lies in the current folder.
  std::string folder = path::parent(path.starts_with('/') ? path : "./" + path);
  if (auto made = path::make_folders(folder, 0777); !made) return failed(std::move(made).error());
  // The folder's own links, and "." and "..", are the system's to resolve.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return failed(Error::last());
  return path::join(real.get(), name);
}

std::string lock_beside(const std::string& resolved) { return resolved + ".lock"; }

}  // namespace tillerd::main
