// The helper's command line: options in the separate-word form only (the
// option, then its value as the next argument), scanned in order from the
// program path on; unknown arguments are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

// The value after the first argument exactly equal to `name`; nothing when
// there is none or it is the last argument.
std::optional<std::string> argument(const std::vector<std::string>& arguments, std::string_view name);

// Decimal numbers as the command line takes them: digits only after one
// optional sign; a minus sign only before a value the type can hold, so
// "-0" is a port (0) and "-5" is not.
std::optional<uint16_t> read_port(std::string_view text);
std::optional<int32_t> read_pid(std::string_view text);

}  // namespace helper
