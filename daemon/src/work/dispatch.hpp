// The dispatch of one tool call: which tool a name means, reading its
// arguments, running it, and turning what it gives into an Answer. Also the
// definitions of the six work tools.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "json.hpp"
#include "work/terminals.hpp"
#include "shell/shell.hpp"
#include "work/finished.hpp"

namespace tillerd::work {

// Runs one tool call; blocking, so it runs on the pool for blocking work.
// In order: `bash` with an actor in the actor's own terminal, the terminal
// tools, the work tools; any other name is answered as a tool that does not
// exist. Every failure is an error answer, never a thrown exception.
Answer dispatch(const std::shared_ptr<shell::Shell>& shell, const work::Terminals& terminals,
                const std::string& name, const Json& arguments, const std::optional<std::string>& actor);

// The `bash` tool's description, as tools/list shows it.
std::string bash_description();

// The definitions of the six work tools, in their order: bash, read, write,
// put_file, get_file, edit. Built anew at every call.
Json list(const std::string& bash = bash_description());

}  // namespace tillerd::work
