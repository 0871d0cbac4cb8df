#pragma once

#include <optional>
#include <string>

namespace tillerd::shell {

// The first folder on PATH that holds the program as a regular file (links
// followed, permission bits not looked at); an empty entry is the current folder.
std::optional<std::string> found(const std::string& program);

}  // namespace tillerd::shell
