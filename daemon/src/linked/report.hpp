// Status reports: one compact JSON line on standard output for a supervising
// program, written only while TILLERD_REPORT is set (looked up each time).
#pragma once

#include <string_view>

#include "json.hpp"
#include "linked/config.hpp"

namespace tillerd::linked {

// Writes one report line if reporting is on; never fails.
void report(const Json& value);

// {"computer", "organization" (or null), "server", "state"} from the configuration.
Json state_report(const Config& config, std::string_view state);

}  // namespace tillerd::linked
