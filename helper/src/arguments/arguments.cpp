/*
 * Reads named values out of a JSON argument object, converting a value only when it has the
 * expected shape. find gives nothing for a non-object or a missing name, and each reader turns
 * that, or a wrong shape, into an absent value. Whole numbers go through as_whole, which both the
 * single and the list readers share. The list readers are all or nothing: one item of the wrong
 * shape makes the whole list absent.
 */
#include "arguments/arguments.hpp"

#include <cmath>
#include <limits>

namespace helper::arguments {

using tillerd::Json;

namespace {

const Json* find(const Json& arguments, const char* name) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

// An unsigned integer above the int64 maximum is refused rather than wrapped. A float counts only
// when it is finite and has no fraction, so 300.0 gives 300, while 2.5 and infinity give nothing.
std::optional<int64_t> as_whole(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    // The bound sits just inside the int64 limit of about 9.22e18, so the conversion below cannot
    // overflow. Floats between the bound and that limit are refused as well.
    if (number < -9.2e18 || number > 9.2e18) return std::nullopt;
    return int64_t(number);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> text(const Json& arguments, const char* name) {
  const Json* value = find(arguments, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<int64_t> whole(const Json& arguments, const char* name) {
  const Json* value = find(arguments, name);
  if (!value) return std::nullopt;
  return as_whole(*value);
}

std::optional<bool> boolean(const Json& arguments, const char* name) {
  const Json* value = find(arguments, name);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::vector<std::string>> texts(const Json& arguments, const char* name) {
  const Json* value = find(arguments, name);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const Json& item : *value) {
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

std::optional<std::vector<int64_t>> wholes(const Json& arguments, const char* name) {
  const Json* value = find(arguments, name);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<int64_t> numbers;
  for (const Json& item : *value) {
    auto number = as_whole(item);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  return numbers;
}

std::optional<std::vector<Json>> objects(const Json& arguments, const char* name) {
  const Json* value = find(arguments, name);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<Json> items;
  for (const Json& item : *value) {
    if (!item.is_object()) return std::nullopt;
    // Each item is copied, so the result holds no reference into `arguments`.
    items.push_back(item);
  }
  return items;
}

}  // namespace helper::arguments
