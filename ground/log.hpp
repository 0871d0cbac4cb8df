// The daemon's leveled log: one whole line per record on standard error,
// "[2026-05-04T09:15:00Z INFO  tillerd::linked] message".
//
// The level filter comes from TILLERD_LOG ("info" when unset): a level, or
// comma-separated directives "module=level" (a bare level sets the default),
// matched as prefixes of the target; the longest matching prefix wins.
// TILLERD_LOG_STYLE picks colour: "auto" (when standard error is a
// terminal), "always" or "never". setup() reads both once, at start.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tillerd::log {

enum class Level { off = 0, error, warn, info, debug, trace };

namespace target {
inline constexpr std::string_view linked = "tillerd::linked";
inline constexpr std::string_view surfaces = "tillerd::surfaces";
inline constexpr std::string_view held = "tillerd::held";
}  // namespace target

// Reads the filter and the style from the environment.
void setup();
// The same, from given texts (used by setup and by tests).
void configure(std::string_view filter, std::string_view style, bool stderr_is_terminal);

bool enabled(Level level, std::string_view target);
// The whole line for a record, without writing it.
std::string line(Level level, std::string_view target, std::string_view message, bool colour);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tillerd::log
