// A private X display for a test: Xvfb on a display number of its own
// choosing (never on TCP), with openbox managing its windows. Ready once the
// window manager has announced itself on the root window.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace helper::testing {

class Xvfb {
 public:
  // `options` go to Xvfb after the fixture's own (such as "-extension",
  // "MIT-SHM" to leave one out).
  explicit Xvfb(std::vector<std::string> options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  pid_t server_ = -1;
  pid_t manager_ = -1;
  std::string display_;
};

}  // namespace helper::testing
