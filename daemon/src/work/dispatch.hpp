#pragma once

#include <memory>
#include <optional>
#include <string>

#include "json.hpp"
#include "linked/terminals.hpp"
#include "shell/shell.hpp"
#include "work/answer.hpp"

namespace tillerd::work {

// Runs one tool call; blocking, so it runs on the pool for blocking work.
Answer dispatch(const std::shared_ptr<shell::Shell>& shell, const linked::Terminals& terminals,
                const std::string& name, const Json& arguments, const std::optional<std::string>& actor);

// The definitions of the six work tools, in their order.
Json list();

}  // namespace tillerd::work
