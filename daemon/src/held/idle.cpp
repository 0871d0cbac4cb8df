#include "held/idle.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "held/serve.hpp"
#include "log.hpp"
#include "surfaces/surfaces.hpp"

namespace tillerd::held {

Idle Idle::from_environment() {
  const char* scale = std::getenv("TILLERD_TEST_TIME_SCALE");
  if (!scale || !*scale) return Idle{};
  char* end = nullptr;
  double divisor = std::strtod(scale, &end);
  if (*end || !(divisor > 0)) return Idle{};
  auto by = [divisor](std::chrono::milliseconds d) {
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(d.count() / divisor));
  };
  Idle real;
  return Idle{by(real.check), by(real.limit)};
}

void watch(const std::shared_ptr<Holder>& holder, Idle idle) {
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
