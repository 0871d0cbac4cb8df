/*
 * Keeps the process-wide log settings and turns records into lines on standard error. setup()
 * reads the environment and hands the filter and style to configure(), which parses the filter
 * into prefix directives and picks colour. Both are to run before other threads start; after that,
 * enabled() and write() only read the settings. enabled() picks the directive with the longest
 * prefix of the target, line() formats the timestamped record, and write() sends it out.
 */
#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "line.hpp"

namespace tillerd::log {
namespace {

struct Directive {
  std::string prefix;  // empty: the default level
  Level level;
};

// Set once by setup() before any other thread exists, then only read.
struct Settings {
  // Before configure runs, every target is enabled up to info, because the lone directive's empty
  // prefix matches any target.
  std::vector<Directive> directives{{"", Level::info}};
  bool colour = false;
};

// A function-local static, so the settings are built on first use whatever order other statics are
// initialised in.
Settings& settings() {
  static Settings s;
  return s;
}

// Matches level names without regard to ASCII case, so "WARN" and "Warn" both give Level::warn;
// any other text, an empty one included, gives nothing.
std::optional<Level> level_named(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

// Unreadable directives are skipped, so a typo never silences the log.
std::vector<Directive> parsed(std::string_view filter) {
  std::vector<Directive> out;
  // The last bare level wins: "debug,warn" ends with warn as the default.
  std::optional<Level> fallback;
  while (true) {
    // npos for the last part, where substr then takes the rest.
    auto comma = filter.find(',');
    auto part = trimmed(filter.substr(0, comma), White::ascii);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = level_named(part)) {
          fallback = level;
        } else {
          // A bare module name enables everything beneath it.
          out.push_back({std::string(part), Level::trace});
        }
      } else if (auto level = level_named(trimmed(part.substr(eq + 1), White::ascii))) {
        // A directive with an unreadable level, such as "net=loud", is dropped. An empty module
        // name, as in "=debug", gives an empty prefix that comes before the default and so wins
        // over it in enabled().
        out.push_back({std::string(trimmed(part.substr(0, eq), White::ascii)), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    filter.remove_prefix(comma + 1);
  }
  // The default always comes last. With no bare level it is info when no directive was read, else
  // off, so "net=debug" logs only targets starting with "net". Example: "" or "bogus=x" gives just
  // {"", info}.
  out.push_back({"", fallback.value_or(out.empty() ? Level::info : Level::off)});
  return out;
}

// The level's name as shown in the line; off has none and gives an empty text.
std::string_view name_of(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "";
}

// A terminal escape that starts the level's colour, ended by `reset` in line().
std::string_view colour_of(Level level) {
  switch (level) {
    case Level::error: return "\x1b[1;31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[36m";
    case Level::off: break;
  }
  return "";
}

constexpr std::string_view grey = "\x1b[90m";
constexpr std::string_view reset = "\x1b[0m";

// The current time to the second, in UTC; gmtime_r fills a local tm, so concurrent writers share
// no static buffer.
std::string utc_now() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

// Any style other than "always" or "never", "auto" and typos included, follows whether standard
// error is a terminal.
void configure(std::string_view filter, std::string_view style, bool stderr_is_terminal) {
  auto& s = settings();
  s.directives = parsed(filter);
  if (style == "always") {
    s.colour = true;
  } else if (style == "never") {
    s.colour = false;
  } else {
    s.colour = stderr_is_terminal;
  }
}

void setup() {
  const char* filter = std::getenv("TILLERD_LOG");
  const char* style = std::getenv("TILLERD_LOG_STYLE");
  // An unset TILLERD_LOG means "info"; a set but empty one parses to no directives and so also
  // falls back to info.
  configure(filter ? filter : "info", style ? style : "auto", isatty(STDERR_FILENO) == 1);
}

// On equal prefix length the earlier directive is kept. Example: with
// "tillerd=warn,tillerd::held=trace", target tillerd::held gets trace and tillerd::linked gets
// warn.
bool enabled(Level level, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : settings().directives) {
    if (target.starts_with(d.prefix) && (!best || d.prefix.size() > best->prefix.size())) best = &d;
  }
  // Level::off as a record level is never enabled; a directive at off disables every real level,
  // since each compares above it.
  return best && level <= best->level && level != Level::off;
}

std::string line(Level level, std::string_view target, std::string_view message, bool colour) {
  std::string out;
  if (colour) {
    // {:<5} pads the level to five columns, so "INFO" and "WARN" line up with "ERROR".
    out = fmt::format("{}[{}{} {}{:<5}{} {}{}]{} ", grey, reset, utc_now(), colour_of(level),
                      name_of(level), reset, target, grey, reset);
  } else {
    out = fmt::format("[{} {:<5} {}] ", utc_now(), name_of(level), target);
  }
  for (char c : message) {
    out += c;
    // Each following line of a multi-line message is indented by four spaces, so the record reads
    // as one entry.
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto text = line(level, target, message, settings().colour);
  // One write call per line keeps lines whole between threads and processes.
  std::string_view rest = text;
  while (!rest.empty()) {
    auto n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // Interrupted before anything was written: try again.
    if (n < 0 && errno == EINTR) continue;
    // Any other failure, or no progress, silently drops the rest of the record; after a short
    // write the rest goes out in further calls.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tillerd::log
