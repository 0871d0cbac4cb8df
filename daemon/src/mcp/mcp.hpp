// The Model Context Protocol as the service speaks it to this computer:
// JSON-RPC 2.0 requests in, at most one reply out for each. `respond` keeps
// no state between messages (no handshake: `tools/call` is served with or
// without `initialize`); what it serves comes from a `Server`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json.hpp"
#include "mcp/answer.hpp"

namespace tillerd::mcp {

// What `respond` needs from whatever serves the tools.
class Server {
 public:
  virtual ~Server() = default;
  // The instructions that `initialize` returns.
  virtual std::string instructions() const = 0;
  // The tool definitions that `tools/list` returns, a JSON array.
  virtual Json tools() const = 0;
  // Runs one tool. The server keeps itself alive until the call has ended.
  virtual boost::asio::awaitable<mcp::Answer> call(std::string name, Json arguments,
                                                    std::optional<std::string> actor) = 0;
};

// The reply to one parsed message, or nothing for a notification (no `id`).
boost::asio::awaitable<std::optional<Json>> respond(std::shared_ptr<Server> server, Json message);

// The `tools/call` result made from a tool's answer.
Json call_result(const mcp::Answer& answer);

}  // namespace tillerd::mcp
