#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "background/background.hpp"
#include "path.hpp"

namespace helper {
namespace {

// The folder of this executable.
std::string own_folder() {
  std::vector<char> target(4096);
  ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size() - 1);
  if (n <= 0) return ".";
  return tillerd::path::parent(std::string(target.data(), static_cast<size_t>(n)));
}

// The account's home folder as the user database has it (HOME may have been
// changed for this process; the configuration lies in the account's own).
std::string account_home() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

Places Places::of_this_process() {
  Places places;
  places.tillerd = tillerd::path::join(own_folder(), "tillerd");
  const char* config = std::getenv("TILLERD_CONFIG");
  places.link_file = config && *config
                         ? std::string(config)
                         : tillerd::path::join(account_home(), "Library/Application Support/Ostrel/computer.json");
  return places;
}

}  // namespace helper
