// Typed records read from JSON values, with the JSON reader's usual wording:
//   "missing field `command`", "duplicate field `command`",
//   "unknown field `x`, expected `a` or `b`" (or "one of `a`, `b`, `c`"),
//   "invalid type: string \"5\", expected u64", "invalid value: integer `-1`, expected u64",
//   "invalid length 1, expected struct BashInput with 2 elements".
// A record is described by a Shape: its name ("struct BashInput"), its fields
// in order (that order also reads the positional array form) and whether the
// array form and unknown keys are allowed. read() checks the whole value
// once; afterwards the typed getters of Fields cannot fail. A field that the
// object's text gave twice is refused (keys the record does not know may
// repeat: they are ignored anyway).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace tillerd::record {

enum class Kind {
  text,     // a JSON string
  u64,      // an unsigned 64-bit integer
  u32,
  u16,
  i64,
  boolean,
  any,      // any JSON value, kept as it is
};

struct Field {
  std::string_view name;
  Kind kind;
  bool required = true;  // an optional field may be absent or null
};

struct Shape {
  std::string_view name;  // "struct BashInput"
  std::vector<Field> fields;
  bool arrays = true;          // the positional array form is accepted
  bool deny_unknown = false;   // an unknown key is an error
};

class Fields {
 public:
  bool has(std::string_view name) const;
  // The getters below take a field the shape declared with that kind.
  std::string text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  uint64_t u64(std::string_view name) const;
  std::optional<uint64_t> optional_u64(std::string_view name) const;
  int64_t i64(std::string_view name) const;
  std::optional<int64_t> optional_i64(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::optional<bool> optional_boolean(std::string_view name) const;
  // The value as given, or null when absent.
  const Json& any(std::string_view name) const;

 private:
  friend Result<Fields> read(const Json& value, const Shape& shape);
  Json values_ = Json::object();  // present, non-null fields only
};

Result<Fields> read(const Json& value, const Shape& shape);

// Reads a JSON text as a record; errors name the line and column (for a
// repeated field, where it came again).
Result<Fields> parse(std::string_view text, const Shape& shape, size_t depth_limit = json::deepest);

// How the reader names a value it did not expect: "integer `5`", "string \"x\"", "map".
std::string unexpected(const Json& value);

}  // namespace tillerd::record
