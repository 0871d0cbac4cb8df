// Where a message from the service goes: the few requests the daemon
// answers at once, the person's "surfaces/" requests, and MCP.
#pragma once

#include <memory>
#include <string_view>

namespace tillerd {
class Runtime;
}

namespace tillerd::work {
class Machine;
}

namespace tillerd::linked {

class Sender;

// Routes one text message. Nothing here waits: MCP requests get a task of
// their own, person-side requests go to the runtime's thread for them.
void route(std::string_view data, const Sender& sender, const std::shared_ptr<work::Machine>& machine, Runtime& runtime);

}  // namespace tillerd::linked
