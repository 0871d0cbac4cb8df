// The one result type of every tool: a text, maybe a picture, maybe a
// structured value, and whether it reports a failure.
#pragma once

#include <optional>
#include <string>

#include "json.hpp"

namespace tillerd::mcp {

struct Image {
  std::string data;  // standard base64 with padding
  std::string mime;
};

struct Answer {
  std::string text;
  std::optional<Image> image;
  std::optional<Json> structured;
  bool is_error = false;

  static Answer of_text(std::string text) { return Answer{std::move(text), std::nullopt, std::nullopt, false}; }
  static Answer of_error(std::string text) { return Answer{std::move(text), std::nullopt, std::nullopt, true}; }
};

}  // namespace tillerd::mcp
