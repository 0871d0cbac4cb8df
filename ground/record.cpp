/*
 * Checks JSON values against a Shape and gathers the accepted fields into Fields, with error texts
 * in the reader's wording. read() takes either an object, looked up by key, or a positional array
 * when the shape allows it. Each present value passes checked() for its Kind, and nulls of
 * optional fields are left out. parse() runs json::parse, refuses a repeated known field with its
 * position, then calls read() and adds where the value ends to any error. The Fields getters read
 * the stored object, relying on read() having checked each kind.
 */
#include "record.hpp"

#include <fmt/format.h>

#include <limits>

namespace tillerd::record {
namespace {

std::string_view expected_text(Kind kind) {
  switch (kind) {
    case Kind::text: return "a string";
    case Kind::u64: return "u64";
    case Kind::u32: return "u32";
    case Kind::u16: return "u16";
    case Kind::i64: return "i64";
    case Kind::boolean: return "a boolean";
    case Kind::any: return "any valid JSON value";
  }
  return "";
}

// Nothing when the value fits the kind; a wrong JSON type gives "invalid type", a number out of
// range "invalid value". A floating point number, even 5.0, is a type error for every integer
// kind.
std::optional<Error> checked(const Json& value, Kind kind) {
  auto type_error = [&] {
    return Error(fmt::format("invalid type: {}, expected {}", unexpected(value), expected_text(kind)));
  };
  auto value_error = [&] {
    return Error(fmt::format("invalid value: {}, expected {}", unexpected(value), expected_text(kind)));
  };
  // For u64, u32 and u16. Example: -1 or 70000 as u16 gives "invalid value: integer `-1`, expected
  // u16" (or `70000`), while "5" gives "invalid type".
  auto unsigned_within = [&](uint64_t max) -> std::optional<Error> {
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() > max) return value_error();
      return std::nullopt;
    }
    if (value.is_number_integer()) {  // signed storage, as for values built in code
      int64_t v = value.get<int64_t>();
      if (v < 0 || static_cast<uint64_t>(v) > max) return value_error();
      return std::nullopt;
    }
    return type_error();
  };
  switch (kind) {
    case Kind::text:
      if (!value.is_string()) return type_error();
      return std::nullopt;
    case Kind::u64: return unsigned_within(std::numeric_limits<uint64_t>::max());
    case Kind::u32: return unsigned_within(std::numeric_limits<uint32_t>::max());
    case Kind::u16: return unsigned_within(std::numeric_limits<uint16_t>::max());
    case Kind::i64:
      if (value.is_number_unsigned()) {
        // i64 takes any signed value and unsigned ones up to 2^63-1; 2^63 gives "invalid value".
        if (value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return value_error();
        return std::nullopt;
      }
      if (value.is_number_integer()) return std::nullopt;
      return type_error();
    case Kind::boolean:
      if (!value.is_boolean()) return type_error();
      return std::nullopt;
    case Kind::any: return std::nullopt;
  }
  return std::nullopt;
}

// Names the accepted fields for an unknown-field error: one name alone, two joined by "or", more
// after "one of".
std::string one_of(const Shape& shape) {
  if (shape.fields.empty()) return "there are no fields";
  if (shape.fields.size() == 1) return fmt::format("`{}`", shape.fields.front().name);
  if (shape.fields.size() == 2) return fmt::format("`{}` or `{}`", shape.fields[0].name, shape.fields[1].name);
  std::string out = "one of ";
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", shape.fields[i].name);
  }
  return out;
}

// Linear search; the first match wins, so a name declared twice reads as its first declaration.
const Field* field_named(const Shape& shape, std::string_view name) {
  for (const auto& f : shape.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The first of the record's fields that the object's text gave twice.
const json::Repeat* repeated_field(const Json& value, const Shape& shape) {
  // json::repeated lists the keys its text gave more than once; keys the shape does not know are
  // passed over, so they may repeat.
  for (const auto& repeat : json::repeated(value)) {
    if (field_named(shape, repeat.key)) return &repeat;
  }
  return nullptr;
}

Error duplicate(const json::Repeat& repeat) { return Error(fmt::format("duplicate field `{}`", repeat.key)); }

}  // namespace

// Both integer storages print as "integer"; strings print quoted in compact JSON.
std::string unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", json::compact(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: break;
  }
  return "unknown";
}

Result<Fields> read(const Json& value, const Shape& shape) {
  Fields out;
  if (value.is_object()) {
    // Checked first, so a repeat wins over any other error in the object.
    if (auto* repeat = repeated_field(value, shape)) return duplicate(*repeat);
    // Keys are visited in their (sorted) order, then missing fields in field order.
    for (const auto& [key, item] : value.items()) {
      const Field* field = field_named(shape, key);
      if (!field) {
        if (shape.deny_unknown) {
          return Error(fmt::format("unknown field `{}`, expected {}", key, one_of(shape)));
        }
        continue;
      }
      // A null optional field counts as absent, so has() is false for it; a null required field is
      // checked like any other value.
      if (item.is_null() && !field->required) continue;
      if (auto e = checked(item, field->kind)) return *e;
      out.values_[key] = item;
    }
    for (const auto& field : shape.fields) {
      // Missing fields are reported in declaration order, only after every given key passed, so a
      // bad value is reported before a missing field.
      if (field.required && !out.values_.contains(field.name)) {
        return Error(fmt::format("missing field `{}`", field.name));
      }
    }
    return out;
  }
  if (value.is_array() && shape.arrays) {
    const auto& fields = shape.fields;
    for (size_t i = 0; i < fields.size(); ++i) {
      // A short array fails at the first missing position, even when later fields are optional:
      // ["a"] for two fields gives "invalid length 1, expected struct X with 2 elements".
      if (i >= value.size()) {
        return Error(fmt::format("invalid length {}, expected {} with {} element{}", value.size(),
                                 shape.name, fields.size(), fields.size() == 1 ? "" : "s"));
      }
      const Json& item = value[i];
      if (item.is_null() && !fields[i].required) continue;
      if (auto e = checked(item, fields[i].kind)) return *e;
      out.values_[std::string(fields[i].name)] = item;
    }
    // Extra elements are reported only after every declared element passed its check.
    if (value.size() > fields.size()) {
      return Error(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return out;
  }
  // Anything else, or an array when arrays are off, names the shape as expected: "invalid type:
  // sequence, expected struct X".
  return Error(fmt::format("invalid type: {}, expected {}", unexpected(value), shape.name));
}

Result<Fields> parse(std::string_view text, const Shape& shape, size_t depth_limit) {
  auto value = json::parse(text, depth_limit);
  if (!value) return std::move(value).error();
  // A repeated field is named where it came again, as the reader of a text does.
  if (auto* repeat = repeated_field(*value, shape)) {
    // This check also catches repeats that read() would catch, so parse reports them with the
    // position where the key came again.
    return Error(fmt::format("{} at line {} column {}", duplicate(*repeat).message(), repeat->line, repeat->column));
  }
  auto fields = read(*value, shape);
  if (fields) return fields;
  // Name where the value ends, as the reader of a text does.
  size_t line = 1, column = 0;
  // The position is the value's last non-white character; trailing white space is skipped.
  auto end = text.find_last_not_of(" \t\r\n");
  for (size_t i = 0; end != std::string_view::npos && i <= end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(fmt::format("{} at line {} column {}", fields.error().message(), line, column));
}

bool Fields::has(std::string_view name) const { return values_.contains(name); }

// The field must be present: at() throws for an absent one.
std::string Fields::text(std::string_view name) const { return values_.at(std::string(name)).get<std::string>(); }

std::optional<std::string> Fields::optional_text(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  return text(name);
}

uint64_t Fields::u64(std::string_view name) const { return values_.at(std::string(name)).get<uint64_t>(); }

std::optional<uint64_t> Fields::optional_u64(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  return u64(name);
}

int64_t Fields::i64(std::string_view name) const { return values_.at(std::string(name)).get<int64_t>(); }

std::optional<int64_t> Fields::optional_i64(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  return i64(name);
}

bool Fields::boolean(std::string_view name) const { return values_.at(std::string(name)).get<bool>(); }

std::optional<bool> Fields::optional_boolean(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  return boolean(name);
}

// A static null is returned for an absent field, so the reference outlives the call.
const Json& Fields::any(std::string_view name) const {
  static const Json none;
  auto it = values_.find(std::string(name));
  return it == values_.end() ? none : *it;
}

}  // namespace tillerd::record
