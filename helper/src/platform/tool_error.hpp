// How a desktop tool and the pieces under it fail: with a ToolError, the one
// complete sentence the agent is to read, or with an error of the platform
// (a tillerd::Error, read as its short form).
#pragma once

#include <string>
#include <variant>

#include "error.hpp"

namespace helper {

struct ToolError {
  std::string message;
};

// A step that gives nothing but may fail.
struct Done {};

// What a step gives: its value, or one of the two failures.
template <class T>
using Tried = std::variant<T, ToolError, tillerd::Error>;

}  // namespace helper
