// The permission status that "/status" reports, and the requests that
// "/permissions" makes.
#pragma once

#include <string>

#include "json.hpp"
#include "platform/platform.hpp"

namespace helper {

struct Permissions {
  // {"accessibility": …, "screenRecording": …} as they stand now.
  static tillerd::Json status(Platform& platform);
  // Asks the system for a permission ("accessibility" or
  // "screenRecording"). Nothing on this platform needs asking: what the
  // status reports follows from the display alone, so this does nothing.
  static void request(Platform& platform, const std::string& kind);
};

}  // namespace helper
