// Which shell the person uses, and how it describes itself.
#pragma once

#include <optional>
#include <string>

namespace tillerd::integration {

// SHELL when it is set, valid UTF-8 and not empty; else "/bin/zsh".
std::string program();

// "<name> <version>" of a shell, such as "zsh 5.9", from its `--version`
// output; nothing when it cannot be found out within 5 s.
std::optional<std::string> described(const std::string& program);

}  // namespace tillerd::integration
