// The supervision's loop on GLib's main loop, the one GTK runs: delays are
// GLib timeouts, the daemon's output a descriptor source and its end a
// child watch, all dispatched on the main thread.
#pragma once

#include "background/loop.hpp"

namespace helper {

class GLibLoop final : public Loop {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> body) override;
  void watch(pid_t pid, int out, std::function<void(std::string_view)> heard,
             std::function<void(int status)> ended) override;
};

}  // namespace helper
