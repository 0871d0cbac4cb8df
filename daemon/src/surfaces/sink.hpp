// Where a registry's notifications go: the session's outgoing queue in the
// daemon, or the forwarder of the current connection in the holder.
#pragma once

#include <functional>

#include "json.hpp"

namespace tillerd::surfaces {

// Sends one JSON-RPC notification; false when its receiver has gone.
using Sink = std::function<bool(Json)>;

}  // namespace tillerd::surfaces
