// JSON in the daemon: nlohmann's value, whose objects keep their keys sorted.
//
// Every text the daemon writes goes through compact() or pretty(), which
// never throw: a string that is not UTF-8 is written with U+FFFD in place of
// each bad sequence.
//
// parse() takes a key given twice in one object, as JSON allows, and keeps
// its last value, like nlohmann's own parser; unlike it, the object also
// remembers which keys came again (`repeated`), so that the record reader
// can refuse a repeated field of a record as "duplicate field `{}`" while
// every lenient reader simply sees the last value. compact() writes such a
// key twice, so a reader on the far side of the holder's socket sees the
// repeat too. parse() refuses nesting deeper than `deepest`: writing,
// copying and comparing values recurse, and a frame nested a hundred
// thousand levels deep would overflow the stack.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace tillerd {
namespace json {

// A key that the text gave more than once, and where it first came again.
struct Repeat {
  std::string key;
  size_t line = 0;
  size_t column = 0;
};

// The members of an object: a sorted map, and its repeated keys.
template <class Key, class Value, class... Rest>
class Members : public std::map<Key, Value, Rest...> {
 public:
  using std::map<Key, Value, Rest...>::map;
  std::vector<Repeat> repeated;
};

}  // namespace json

using Json = nlohmann::basic_json<json::Members>;

namespace json {

// The deepest nesting of arrays and objects that parse() takes.
inline constexpr size_t deepest = 512;

std::string compact(const Json& value);
// Two-space indent, one member or element per line, no final line break.
std::string pretty(const Json& value);

// Parses one JSON text; only white space may follow the value. Errors name
// the line and column where the reader stopped.
Result<Json> parse(std::string_view text, size_t depth_limit = deepest);

// The keys that the text of this object gave more than once (none for
// anything else, or for values built in code).
const std::vector<Repeat>& repeated(const Json& value);

// The value at a JSON Pointer, or null when there is none (or the pointer is malformed).
const Json& at_pointer(const Json& value, std::string_view pointer);

}  // namespace json
}  // namespace tillerd
