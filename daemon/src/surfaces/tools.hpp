// The six terminal tools the agent uses: their definitions and their calls
// against a registry.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace tillerd::surfaces {

class Surfaces;

// terminal_list, terminal_open, terminal_read, terminal_send, terminal_wait,
// terminal_close, in that order.
Json tools();

// Runs a terminal tool for the caller `by`: nothing when `name` is none of
// the six, else its JSON answer or its error. Blocking.
std::optional<Result<Json>> run(const std::shared_ptr<Surfaces>& surfaces, const std::string& name,
                                const Json& arguments, const std::string& by);

}  // namespace tillerd::surfaces
