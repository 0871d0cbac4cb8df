// Placeholder until commands in terminals stand.
#include "surfaces/command_run.hpp"

namespace tillerd::surfaces {

Json command_run_json(const CommandRun&) { return Json::object(); }
Result<CommandRun> command_run_from(const Json&) { return Error("not built yet"); }

}  // namespace tillerd::surfaces
