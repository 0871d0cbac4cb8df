// Reading a tool's arguments, or the fields of one of its actions: each name
// in the one shape expected. A name that is missing, or whose value has
// another shape, reads as absent, and the default applies; nothing else of
// the schema is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace helper::arguments {

std::optional<std::string> text(const tillerd::Json& arguments, const char* name);
// A whole number: an integer, or a float with no fraction (300.0 is 300).
std::optional<int64_t> whole(const tillerd::Json& arguments, const char* name);
std::optional<bool> boolean(const tillerd::Json& arguments, const char* name);
std::optional<std::vector<std::string>> texts(const tillerd::Json& arguments, const char* name);
std::optional<std::vector<int64_t>> wholes(const tillerd::Json& arguments, const char* name);
std::optional<std::vector<tillerd::Json>> objects(const tillerd::Json& arguments, const char* name);

}  // namespace helper::arguments
