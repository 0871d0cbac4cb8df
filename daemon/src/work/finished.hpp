// The note a tool's answer carries about the hidden shell's background jobs.
#pragma once

#include "mcp/answer.hpp"

namespace tillerd::shell {
class Shell;
}

namespace tillerd::work {

using mcp::Answer;
using mcp::Image;

// The answer with a note, after a blank line, for each background job of
// the hidden shell that has ended and was not yet told of. Only the text
// changes.
Answer and_finished(Answer answer, shell::Shell& shell);

}  // namespace tillerd::work
