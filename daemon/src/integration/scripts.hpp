// The bash and zsh integration scripts, carried inside the binary (the
// source that defines them is made from daemon/scripts at build time).
#pragma once

#include <string_view>

namespace tillerd::integration {

extern const std::string_view bash_script;
extern const std::string_view zsh_script;

}  // namespace tillerd::integration
