#include "start/argument.hpp"

#include <charconv>
#include <limits>

namespace helper {
namespace {

template <class T>
std::optional<T> read_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Read as a wider signed value, so that a minus sign before a value in
  // range of a signed type is kept and any other is refused.
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
      value > static_cast<long long>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

}  // namespace

std::optional<std::string> argument(const std::vector<std::string>& arguments, std::string_view name) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == name) {
      if (i + 1 < arguments.size()) return arguments[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uint16_t> read_port(std::string_view text) { return read_decimal<uint16_t>(text); }
std::optional<int32_t> read_pid(std::string_view text) { return read_decimal<int32_t>(text); }

}  // namespace helper
