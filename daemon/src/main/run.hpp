#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tillerd {
class Runtime;
}

namespace tillerd::main {

inline constexpr std::string_view usage =
    "Usage:\n"
    "  tillerd link --server <url> --code <code> [--name <name>] [--no-connect]\n"
    "  tillerd connect\n"
    "  tillerd hold <socket>";

// Runs the command the arguments (after the program name) name.
Status run(const std::vector<std::string>& arguments, Runtime& runtime);

}  // namespace tillerd::main
