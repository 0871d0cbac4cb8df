// The holder's side of the socket: the accept loop, one thread per daemon
// connection, one per numbered request and one event forwarder per
// "connected".
//
// Threads and state: the registry is shared by all connections and locks
// itself. `clients` counts open connections (the idle watchdog reads it);
// `current` is the number of the connection that said "connected" last
// (0: none), under `current_lock`, which is held while the registry's sink
// is handed to that connection or taken from it: a connection that says
// "disconnected" or goes can then never take the sink of a newer one. Each connection's writer is a duplicate of it under its own
// lock, shared by the connection thread, its request workers and its
// forwarders, so every line goes out whole; a reply goes out after the
// notifications queued for the connection before it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace tillerd::surfaces {
class Surfaces;
}

namespace tillerd::held {

struct Holder {
  std::shared_ptr<surfaces::Surfaces> registry;
  std::atomic<unsigned> clients{0};
  std::mutex current_lock;  // before every lock of the registry
  unsigned current = 0;
};

// Accepts connections forever, each on a thread of its own.
[[noreturn]] void serve(int listener, const std::shared_ptr<Holder>& holder);

// Serves one daemon connection until it ends; takes the descriptor.
Status client(int fd, const std::shared_ptr<Holder>& holder, unsigned number);

// Carries out one numbered request against the registry.
Result<Json> answer(const std::shared_ptr<surfaces::Surfaces>& registry, const std::string& method,
                    const Json& params);

}  // namespace tillerd::held
