// What a terminal's emulator thread keeps from its program's reports: the
// title a program set and the statuses programs reported, with a flag that
// says they changed since the thread last looked.
//
// Owned by one thread: the emulator callbacks that fill it run inside that
// thread's feeding of output, and the thread takes the flag after each chunk.
#pragma once

#include <string>
#include <string_view>

#include "surfaces/status.hpp"

namespace tillerd::surfaces {

struct Reports {
  std::string title;
  program::Records records;
  bool changed = false;

  // A program set the title (the raw bytes it sent): kept as its first line,
  // trimmed and cut to 200 characters; a change sets `changed`.
  void title_set(std::string_view raw);
  // A program reported its status; every report with a known state sets
  // `changed`, even when the records stay the same.
  void status_reported(const emulator::ProgramReport& report);
  // Reads and clears `changed`.
  bool take_changed();
};

}  // namespace tillerd::surfaces
