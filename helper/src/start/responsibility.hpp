// How the helper starts: as a copy of itself spawned with responsibility
// for it disclaimed, where the system offers that, and how it ends with the
// process that started it.
#pragma once

#include <cstdint>

#include <functional>

#include <boost/asio/io_context.hpp>

namespace helper {

struct Responsibility {
  // The marker that a process is the copy; the copy keeps it, so every
  // program it starts inherits it.
  static constexpr const char* marker = "VANTRY_COMPUTER_DISCLAIMED";

  // Returns only in the process that is to do the work: the copy, or this
  // process when no copy can be made (the system has no way to disclaim
  // responsibility, or there is no program path). Otherwise spawns the
  // copy, relays SIGTERM, SIGINT and SIGHUP to it, and exits with its exit
  // status once it ends (128 and the signal's number when a signal ended
  // it), or with 1 when it cannot be spawned.
  static void disclaimOrContinue(int argc, char** argv);

  // Ends the helper with status 0 once process `pid` ends, watched on `io`;
  // at once when it has already ended or may not be signalled. `last` runs
  // just before.
  static void exitWith(boost::asio::io_context& io, int32_t pid, std::function<void()> last = {});
};

}  // namespace helper
