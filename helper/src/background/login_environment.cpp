/*
 * Finds the PATH the account's login shell sets up by running that shell as a login shell and
 * having it print PATH, returning it beside SHELL; `login_environment` looks the shell up in the
 * user database and hands it to `login_environment_of`.
 */
#include "background/login_environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "process.hpp"
#include "text.hpp"

namespace helper {

std::map<std::string, std::string> login_environment_of(const std::string& shell, std::chrono::milliseconds limit) {
  tillerd::process::Spawn run;
  run.argv = {shell, "-l", "-c", "printf %s \"$PATH\""};
  // A group of its own, so that the time limit ends whatever the profile started.
  run.new_group = true;
  auto printed = tillerd::process::run(run, limit, 1 << 20);
  // A failed run, a timeout or an empty print all give SHELL alone, so no empty PATH is ever
  // returned.
  if (!printed || printed->timed_out || printed->out.empty()) return {{"SHELL", shell}};
  return {{"SHELL", shell}, {"PATH", tillerd::text::lossy(printed->out)}};
}

std::map<std::string, std::string> login_environment(std::chrono::milliseconds limit) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_shell ||
      !*found->pw_shell) {
    return {};
  }
  return login_environment_of(found->pw_shell, limit);
}

}  // namespace helper
