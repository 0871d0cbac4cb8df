/*
 * Reports both permissions as the platform answers them at each call, and requests neither.
 */
#include "tools/permissions.hpp"

namespace helper {

tillerd::Json Permissions::status(Platform& platform) {
  return tillerd::Json{{"accessibility", platform.accessibility()}, {"screenRecording", platform.screen_recording()}};
}

void Permissions::request(Platform&, const std::string&) {}

}  // namespace helper
