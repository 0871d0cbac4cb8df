// The three threads that serve one terminal, started in this order:
//   own     the emulator thread, the only one that touches the emulator, the
//           mark parser and the program reports; it serves the terminal's
//           commands in order, output included, and notifies;
//   reader  moves the pseudo-terminal's output to the emulator thread,
//           waiting while the backlog is full;
//   waiter  waits for the shell to end and tells the registry.
// Each holds the terminal (and the emulator and waiter the registry) for as
// long as it runs.
#pragma once

#include <functional>
#include <memory>

#include "integration/marks.hpp"
#include "surfaces/terminal.hpp"
#include "surfaces/sink.hpp"

namespace tillerd::surfaces {

class Surfaces;

// `changed` announces a change of the terminal; `surfaces` closes it when
// the emulator fails.
void own(std::shared_ptr<Terminal> terminal, integration::Marks marks, std::shared_ptr<SinkSlot> sink,
         std::function<void()> changed, std::shared_ptr<Surfaces> surfaces);
void read_output(std::shared_ptr<Terminal> terminal);
void wait_shell(std::shared_ptr<Terminal> terminal, std::shared_ptr<Surfaces> surfaces);

}  // namespace tillerd::surfaces
