// A picture of a whole X display, kept as a PNG file for a person to look at.
#pragma once

#include <string>

namespace helper::testing {

// Writes the root window of `display` to `path`; false when it could not.
bool screenshot(const std::string& display, const std::string& path);

}  // namespace helper::testing
