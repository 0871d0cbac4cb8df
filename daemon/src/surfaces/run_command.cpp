// Placeholder until commands in terminals stand.
#include "surfaces/surfaces.hpp"

namespace tillerd::surfaces {

Result<CommandRun> Surfaces::run_command(const std::string&, const std::string&, const std::optional<std::string>&,
                                         const std::string&, std::chrono::milliseconds) {
  return Error("this computer's shell marks no commands");
}

}  // namespace tillerd::surfaces
