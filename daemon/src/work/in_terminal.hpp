// `bash` with an actor: the command runs in the actor's own terminal, where
// the person can watch it and take over.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "json.hpp"
#include "work/terminals.hpp"
#include "shell/shell.hpp"
#include "work/finished.hpp"

namespace tillerd::work {

// The answer, or nothing when the arguments hold no text `command` (the
// call then goes on as any other tool). Blocks until the command ends or
// its timeout passes.
std::optional<mcp::Answer> in_terminal(const std::shared_ptr<shell::Shell>& shell, const Terminals& terminals,
                                        const std::string& actor, const Json& arguments);

}  // namespace tillerd::work
