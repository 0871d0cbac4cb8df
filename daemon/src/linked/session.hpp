// One WebSocket session with the service, from the opening request to its
// end: the hello, the pings, the answers to what the service sends, and
// every frame the daemon has to say, all written by one loop.
//
// Threads: a session runs on one thread at a time: in `tillerd connect`, a
// context of its own run by the main thread (in tests, a strand). Its
// reader, its tick and its writing loop share it and so need no locks. MCP
// requests are answered in tasks on the runtime's workers, tool calls on its
// pool for blocking work, and "surfaces/" requests on its one thread for the
// person's requests; their replies come back through the outgoing queue,
// which is safe from any thread and ties no context down.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "work/about.hpp"
#include "linked/config.hpp"

namespace tillerd {
class Runtime;
}

namespace tillerd::work {
class Machine;
}

namespace tillerd::linked {

using Duration = std::chrono::nanoseconds;

// The intervals of the connection.
struct Timing {
  Duration ping = std::chrono::seconds(30);     // a ping at every tick
  Duration silence = std::chrono::seconds(90);  // longer without a word from the server ends the session
  Duration opening = std::chrono::seconds(30);  // resolve, connect, TLS and WebSocket opening together
  Duration write = std::chrono::seconds(90);    // one frame's write
  Duration backoff = std::chrono::seconds(1);   // the first wait before connecting again
  Duration backoff_cap = std::chrono::seconds(60);

  // The real intervals; when a test sets TILLERD_TEST_TIME_SCALE to a
  // number above 0, each of them divided by it.
  static Timing from_environment();
  Timing scaled(double divisor) const;
};

// How a session that did not fail ended.
struct Ended {
  bool unlinked = false;  // the service revoked this computer's link
  std::string reason;     // why the service closed it, when not unlinked

  static Ended closed(std::string reason) { return Ended{false, std::move(reason)}; }
  static Ended unlink() { return Ended{true, {}}; }
};

struct SessionSetup {
  Timing timing;
  std::string extra_roots;  // PEM certificates trusted besides the built-in ones; tests only
};

// The compact hello frame: {"jsonrpc","method":"computer/hello","params":{...}}.
std::string hello(const work::About& about);

// Runs one session to its end. Must be awaited on a single-threaded
// context or a strand. Resets `backoff` to the first wait when the
// connection opens.
boost::asio::awaitable<Result<Ended>> session(const Config& config, std::shared_ptr<work::Machine> machine,
                                              Duration& backoff, Runtime& runtime, const SessionSetup& setup);

// The text of the token's header, or an error when the token holds
// characters that cannot travel in a header (they could inject one).
Result<std::string> authorization(const std::string& token);

}  // namespace tillerd::linked
