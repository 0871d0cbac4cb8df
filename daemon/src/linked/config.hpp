// The configuration file: the service address and the credentials that
// `tillerd link` received, read back by every `tillerd connect`.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"

namespace tillerd::linked {

struct Config {
  std::string server;    // the service's base address, without trailing "/"
  std::string computer;  // this computer's identifier at the service
  std::string token;     // the session's bearer token: never logged or shown
  std::optional<std::string> name;
  std::optional<std::string> organization;

  bool operator==(const Config&) const = default;
};

// TILLERD_CONFIG when set and not empty, else
// "<home>/Library/Application Support/Ostrel/computer.json".
std::string config_path();

// The file's text: pretty JSON in field order, absent fields left out, no final newline.
std::string config_text(const Config& config);
// Reads a configuration text (an object by key, or an array of the five values).
Result<Config> config_from(std::string_view text);

Result<Config> load();
// Replaces the file atomically with mode 0600 and returns its path.
Result<std::string> save(const Config& config);

}  // namespace tillerd::linked
