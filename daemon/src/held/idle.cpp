/*
 * Polls the holder every check interval and calls _exit once it has seen no open connection and no
 * terminal for a whole idle limit.
 */
#include "held/idle.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "held/serve.hpp"
#include "log.hpp"
#include "surfaces/surfaces.hpp"
#include "test_time.hpp"

namespace tillerd::held {

Idle Idle::from_environment() {
  Idle real;
  return Idle{scaled_for_tests(real.check), scaled_for_tests(real.limit)};
}

void watch(const std::shared_ptr<Holder>& holder, Idle idle) {
  // The idle clock starts when watching starts, so a holder that nobody ever reaches still ends
  // after one limit.
  auto noted = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(idle.check);
    auto now = std::chrono::steady_clock::now();
    if (holder->clients != 0 || !holder->registry->list().empty()) {
      noted = now;
      continue;
    }
    if (now - noted < idle.limit) continue;
    log::info(log::target::held, "no terminals and no one to hold them for: ending");
    ::_exit(0);
  }
}

}  // namespace tillerd::held
