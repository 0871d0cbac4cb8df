// The records a daemon sends the holder: one Request a line, and the params
// of "tool" and "runCommand". Read with the JSON reader's usual messages
// ("missing field `method`", "invalid type: integer `5`, expected struct Tool").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace tillerd::held {

struct Request {
  std::optional<uint64_t> id;  // echoed in the reply
  std::string method;
  Json params;  // null when absent

  // One line as sent.
  static Result<Request> parse(std::string_view line);
};

struct Tool {
  std::string name;
  Json arguments;
  std::string by;
  static Result<Tool> from(const Json& params);
};

struct RunCommand {
  std::string by;
  std::string command;
  std::optional<std::string> terminal;
  std::string cwd;
  uint64_t timeout_ms = 0;
  static Result<RunCommand> from(const Json& params);
};

}  // namespace tillerd::held
