// The terminal owner: where the terminals live, in the holder process or in
// this one. Until the terminals stand it owns none and has no terminal tools.
#pragma once

#include <string>
#include <variant>

#include "error.hpp"
#include "json.hpp"

namespace tillerd::linked {

// What running a terminal tool gives: the name is no terminal tool, an error, or a JSON value.
struct NotTerminalTool {};
using ToolRun = std::variant<NotTerminalTool, Error, Json>;

class Terminals {
 public:
  // The definitions of the terminal tools, in their order.
  Json tools() const { return Json::array(); }
  // Runs a terminal tool for the caller `by`.
  ToolRun run(const std::string& name, const Json& arguments, const std::string& by) const {
    return NotTerminalTool{};
  }
};

}  // namespace tillerd::linked
