// The result of one desktop tool call: what the agent reads, maybe one JPEG
// picture of the screen, maybe structured content, and whether it failed.
#pragma once

#include <optional>
#include <string>

#include "json.hpp"

namespace helper {

struct Answer {
  std::string text;
  std::optional<std::string> image;  // JPEG bytes
  std::optional<tillerd::Json> data;  // an object
  bool failed = false;

  static Answer failure(std::string text) { return Answer{std::move(text), std::nullopt, std::nullopt, true}; }
};

}  // namespace helper
