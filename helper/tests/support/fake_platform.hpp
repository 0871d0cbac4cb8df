// A platform for tests: answers what it is told to, and records what it was asked.
#pragma once

#include <atomic>

#include "tools/platform.hpp"

namespace helper::testing {

class FakePlatform final : public Platform {
 public:
  std::atomic<bool> trusted{true};
  std::atomic<bool> readable{true};
  std::atomic<int> asked{0};

  bool accessibility() override {
    ++asked;
    return trusted;
  }
  bool screen_recording() override {
    ++asked;
    return readable;
  }
};

}  // namespace helper::testing
