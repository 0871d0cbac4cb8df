// Reading an action's fields, each in its one shape; a field that is
// missing or of another shape reads as absent.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace helper::fields {

inline const tillerd::Json* find(const tillerd::Json& action, const char* name) {
  if (!action.is_object()) return nullptr;
  auto it = action.find(name);
  return it == action.end() ? nullptr : &*it;
}

inline std::optional<std::string> text(const tillerd::Json& action, const char* name) {
  const tillerd::Json* value = find(action, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An integer, or a float with no fraction (3.0 is 3).
inline std::optional<int64_t> whole(const tillerd::Json& action, const char* name) {
  const tillerd::Json* value = find(action, name);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    if (value->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(value->get<uint64_t>());
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    double number = value->get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.2e18) return std::nullopt;
    return int64_t(number);
  }
  return std::nullopt;
}

inline std::optional<std::vector<std::string>> texts(const tillerd::Json& action, const char* name) {
  const tillerd::Json* value = find(action, name);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const tillerd::Json& item : *value) {
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

}  // namespace helper::fields
