// Typing into a terminal and waiting for what follows: the step shared by
// terminal_open, terminal_send and terminal_wait. It types text and a named
// key, then waits until the shell exits, a command finishes, the output goes
// quiet, there was no output, the screen shows the awaited text, or the time
// runs out, and answers the terminal's read with the reason as "waited".
//
// Threads: runs on the caller's thread. It holds the terminal's state lock
// only to check control, to note the counts and while waiting on the
// terminal's wake (which releases it); writes and reads go outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace tillerd::surfaces {

class Surfaces;

struct Typing {
  std::string terminal;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::string> until;
  std::optional<uint64_t> timeout;  // seconds; 30 when absent, 600 at most
};

Result<Json> type_and_wait(Surfaces& surfaces, const std::string& by, const Typing& typing);

}  // namespace tillerd::surfaces
