/*
 * Keeps the computer connected to the service: connect() loads the configuration, builds the
 * shared machine state and hands it to keep_connected, which runs a coroutine loop on a
 * single-thread context of its own. Each pass reports "connecting", runs one session and reports
 * "offline", then waits a jittered backoff that doubles up to a cap. The loop ends only when a
 * session reports that the computer was unlinked, or when the loop itself throws.
 */
#include "linked/connect.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "work/about.hpp"
#include "work/machine.hpp"
#include "work/owner.hpp"
#include "linked/report.hpp"
#include "log.hpp"
#include "linked/runtime.hpp"
#include "shell/shell.hpp"

namespace tillerd::linked {

namespace net = boost::asio;

// The factor runs from 0.75 to just under 1.25 and comes from the clock's nanoseconds modulo 1000:
// at 500 a 2 s delay becomes 2 × 1.0 = 2 s. A clock before the epoch uses 0.75.
Duration jitter(Duration delay, std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  double factor = 0.75;
  if (since.count() >= 0) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
    factor = 0.75 + 0.5 * (static_cast<double>(nanos % 1000) / 1000.0);
  }
  double waited = std::chrono::duration<double>(delay).count() * factor;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(waited));
}

Duration jitter(Duration delay) { return jitter(delay, std::chrono::system_clock::now()); }

// Doubles the delay up to the cap: starting at 1 s with a 5 s cap, the delays run 1, 2, 4, 5, 5 s.
Duration next_backoff(Duration backoff, Duration cap) { return std::min(backoff * 2, cap); }

namespace {

net::awaitable<Status> attempts(const Config& config, std::shared_ptr<work::Machine> machine, Runtime& runtime,
                                const SessionSetup& setup) {
  Duration backoff = setup.timing.backoff;
  net::steady_timer sleep(co_await net::this_coro::executor);
  while (true) {
    report(state_report(config, "connecting"));
    auto ended = co_await session(config, machine, backoff, runtime, setup);
    report(state_report(config, "offline"));
    // A session that failed, or that closed without unlinking, is logged and retried; only an
    // unlinked session leaves the loop.
    if (!ended) {
      log::warn(log::target::linked, "connection: {}", ended.error().short_form());
    } else if (ended->unlinked) {
      // The holder is told to stop before anyone hears "unlinked", so a
      // supervisor that ends this process at that word leaves no holder.
      work::computer_unlinked(machine->terminals());
      report(state_report(config, "unlinked"));
      co_return Error("This computer was unlinked from Ostrel. To use it again, link it with tillerd link.");
    } else {
      log::warn(log::target::linked, "connection closed: {}", ended->reason);
    }
    // The wait uses the backoff the session just ended with; the doubled value applies to the next
    // one.
    Duration delay = jitter(backoff);
    log::info(log::target::linked, "connecting again in {:.1f} s", std::chrono::duration<double>(delay).count());
    sleep.expires_after(delay);
    co_await sleep.async_wait(net::use_awaitable);
    backoff = next_backoff(backoff, setup.timing.backoff_cap);
  }
}

}  // namespace

Status keep_connected(const Config& config, std::shared_ptr<work::Machine> machine, Runtime& runtime,
                      const SessionSetup& setup) {
  // The loop and its sessions run on this thread, in a context of their own;
  // the tasks they start run on the runtime. run() returns once the loop has
  // ended and nothing of it is pending any more.
  net::io_context here(1);
  std::optional<Status> ended;
  // The completion handler turns an exception escaping the loop into an error status, so it is
  // returned as a Status instead of being rethrown.
  net::co_spawn(here, attempts(config, std::move(machine), runtime, setup),
                [&ended](std::exception_ptr failure, Status status) {
                  if (failure) {
                    try {
                      std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                      status = Error(e.what()).context("the connection loop failed");
                    } catch (...) {
                      status = Error("the connection loop failed");
                    }
                  }
                  ended = std::move(status);
                });
  here.run();
  // If run() returns without the handler having been called, a generic error is returned.
  if (!ended) return Error("the connection loop stopped");
  return std::move(*ended);
}

Status connect(Runtime& runtime) {
  auto config = load();
  if (!config) return std::move(config).error();
  work::About about = work::About::here(config->name);
  auto shell = shell::Shell::make();
  work::Terminals terminals = work::Terminals::reach(config_path());
  auto machine = std::make_shared<work::Machine>(std::move(terminals), std::move(about), std::move(shell), runtime.blocking());
  // Timing comes from the environment; the setup's second part is left default.
  return keep_connected(*config, std::move(machine), runtime, SessionSetup{Timing::from_environment(), {}});
}

}  // namespace tillerd::linked
