// What the helper needs of the desktop it runs on, as one small interface.
// The rest of the helper never asks which platform it is on; each platform
// has its own implementation in a folder of its own (x11/), and tests use a
// recording fake.
//
// Every member may be called from any thread at any time.
#pragma once

#include <memory>

namespace helper {

class Platform {
 public:
  virtual ~Platform() = default;

  // Whether input events and window changes can be made: the counterpart of
  // being trusted for accessibility. Asked afresh each time; never prompts.
  virtual bool accessibility() = 0;
  // Whether the screen can be read. Asked afresh each time; never prompts.
  virtual bool screen_recording() = 0;
};

// The platform of this build, for the display the environment names.
std::shared_ptr<Platform> desktop();

}  // namespace helper
