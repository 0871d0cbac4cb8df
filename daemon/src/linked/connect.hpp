// `tillerd connect`: build the tool host once, then keep a session with the
// service, reconnecting after a growing, jittered wait after every end,
// until the service unlinks this computer.
#pragma once

#include <chrono>
#include <memory>

#include "error.hpp"
#include "linked/config.hpp"
#include "linked/session.hpp"

namespace tillerd {
class Runtime;
}

namespace tillerd::work {
class Machine;
}

namespace tillerd::linked {

// Keeps the session with the service until the computer is unlinked; only ends with an error.
Status connect(Runtime& runtime);

// The loop itself, for a loaded configuration and a built tool host.
Status keep_connected(const Config& config, std::shared_ptr<work::Machine> machine, Runtime& runtime,
                      const SessionSetup& setup);

// The wait before the next attempt: `delay` times a factor in [0.75, 1.25)
// taken from the last three decimal digits of the wall clock's nanoseconds.
Duration jitter(Duration delay);
Duration jitter(Duration delay, std::chrono::system_clock::time_point now);

// The back-off after `backoff`: twice as long, at most `cap`.
Duration next_backoff(Duration backoff, Duration cap);

}  // namespace tillerd::linked
