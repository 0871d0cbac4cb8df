#pragma once

#include <cstddef>
#include <functional>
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

// Blanks the argument at this index (after the program name) in the
// process's own command line.
using Hide = std::function<void(size_t index)>;

// Runs the command the arguments (after the program name) name. `hide`
// takes the secrets off the command line once they have been read.
Status run(const std::vector<std::string>& arguments, Runtime& runtime, const Hide& hide = {});

}  // namespace tillerd::main
