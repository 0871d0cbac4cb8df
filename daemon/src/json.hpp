// JSON in the daemon: nlohmann's value, whose objects keep their keys sorted.
//
// Every text the daemon writes goes through compact() or pretty(), which
// never throw: a string that is not UTF-8 is written with U+FFFD in place of
// each bad sequence. parse() refuses a key given twice in any object, which
// nlohmann's own parser would silently resolve to the last one, and names
// the line and column of what it refuses.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace tillerd {

using Json = nlohmann::json;

namespace json {

std::string compact(const Json& value);
// Two-space indent, one member or element per line, no final line break.
std::string pretty(const Json& value);

// Parses one JSON text; only white space may follow the value.
Result<Json> parse(std::string_view text);

// The value at a JSON Pointer, or null when there is none (or the pointer is malformed).
const Json& at_pointer(const Json& value, std::string_view pointer);

}  // namespace json
}  // namespace tillerd
