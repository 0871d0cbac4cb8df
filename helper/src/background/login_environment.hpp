// The person's login environment, for the daemon: their login shell, and
// the PATH that shell sets up when it starts as a login shell.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace helper {

// "SHELL" (the account's login shell) and, when it printed one, "PATH"; an
// empty map when the account names no shell.
std::map<std::string, std::string> login_environment(std::chrono::milliseconds limit);

// The same for a given shell, run as `shell -l -c 'printf %s "$PATH"'`. A
// shell still running after `limit` (a profile that waits, say) is killed
// and counts as having printed nothing.
std::map<std::string, std::string> login_environment_of(const std::string& shell, std::chrono::milliseconds limit);

}  // namespace helper
