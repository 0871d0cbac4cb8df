#include "linked/report.hpp"

#include <cstdio>
#include <cstdlib>

namespace tillerd::linked {

void report(const Json& value) {
  if (!std::getenv("TILLERD_REPORT")) return;
  std::string line = json::compact(value) + "\n";
  // The stream lock keeps the line whole; failures are ignored, as the reader may be gone.
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

Json state_report(const Config& config, std::string_view state) {
  return Json{{"computer", config.computer},
              {"organization", config.organization ? Json(*config.organization) : Json(nullptr)},
              {"server", config.server},
              {"state", state}};
}

}  // namespace tillerd::linked
