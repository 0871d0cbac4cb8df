// How a terminal's shell is started: its arguments and added environment,
// the mark key that proves its command marks, and the integration scripts
// written into the per-user private folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integration/marks.hpp"

namespace tillerd::integration {

struct ShellCommand {
  std::string program;
  std::vector<std::string> args;                             // after the program itself
  std::vector<std::pair<std::string, std::string>> env;      // added to the terminal's environment
};

struct ShellStart {
  ShellCommand command;
  // Holds the key only when the integration was installed.
  Marks marks;
  bool integrated() const { return marks.key().has_value(); }
};

// The command line for `program` with the integration for bash and zsh; any
// other shell, or one whose script cannot be written, starts as a plain
// login shell.
ShellStart shell(const std::string& program);

// 16 random bytes as 32 lower-case hexadecimal digits; nothing when
// /dev/urandom cannot be read in full.
std::optional<std::string> mark_key();

// Writes `text` to `name` under the "shell" folder of the private folder
// unless it already holds exactly that, and answers its path.
std::optional<std::string> install(std::string_view name, std::string_view text);

}  // namespace tillerd::integration
