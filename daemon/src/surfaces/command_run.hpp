// What running a command in a terminal gives: the ended command, the note
// that it still runs, or the word that this computer's shell marks no
// commands, so none can run in a terminal. Crosses the holder socket as JSON
// tagged by "kind".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "error.hpp"
#include "json.hpp"

namespace tillerd::surfaces {

struct CommandEnded {
  std::string terminal;
  int32_t exit_code = 0;
  std::string output;              // rendered as a person saw it, cut
  std::optional<std::string> pwd;  // the shell's folder afterwards
  bool operator==(const CommandEnded&) const = default;
};

struct CommandRunning {
  std::string terminal;
  bool operator==(const CommandRunning&) const = default;
};

// The shell printed no command marks (no prompt in time, in a terminal not
// opened for the call, or in a new one without the integration): nothing
// was typed.
struct CommandUnmarked {
  bool operator==(const CommandUnmarked&) const = default;
};

using CommandRun = std::variant<CommandEnded, CommandRunning, CommandUnmarked>;

// {"exit_code", "kind": "ended", "output", "pwd" (null when unknown), "terminal"},
// {"kind": "running", "terminal"} or {"kind": "unmarked"}.
Json command_run_json(const CommandRun& run);
// The reverse, with the JSON reader's messages for "internally tagged enum
// CommandRun", "struct variant CommandRun::Ended" and "struct variant
// CommandRun::Running".
Result<CommandRun> command_run_from(const Json& value);

}  // namespace tillerd::surfaces
