// Where a registry's notifications go: the session's outgoing queue in the
// daemon, or the forwarder of the current connection in the holder.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "json.hpp"

namespace tillerd::surfaces {

// Sends one JSON-RPC notification; false when its receiver has gone. A
// terminal's streamed output ("surface/output") may wait there for room, so
// it is sent with no lock held; every other notification goes at once.
using Sink = std::function<bool(Json)>;

// Whether a notification is a terminal's streamed output.
inline bool is_output(const Json& notification) {
  if (!notification.is_object()) return false;
  auto method = notification.find("method");
  return method != notification.end() && *method == "surface/output";
}

// The registry's one place for the current sink, shared with every
// terminal's emulator thread so that a later session reaches running
// terminals. Its lock is the last in every lock order.
class SinkSlot {
 public:
  void set(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  void clear() {
    Sink old;
    {
      std::lock_guard lock(mutex_);
      old = std::move(sink_);
      sink_ = nullptr;
    }
  }
  // The sink as it is now (empty when no session is connected), to send
  // streamed output through after every lock is let go.
  Sink current() {
    std::lock_guard lock(mutex_);
    return sink_;
  }
  // Sends {"jsonrpc": "2.0", "method", "params"} when a session is
  // connected; dropped otherwise, or when the session has gone. Not for
  // streamed output, which may wait.
  void notify(const std::string& method, Json params) {
    std::lock_guard lock(mutex_);
    if (!sink_) return;
    (void)sink_(notification(method, std::move(params)));
  }

  static Json notification(const std::string& method, Json params) {
    return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  }

 private:
  std::mutex mutex_;
  Sink sink_;
};

}  // namespace tillerd::surfaces
