// The computer description: what this computer is called, what it runs on,
// which developer tools it has and which shell its person uses. Sent with
// the link request and in every session's hello, and read by the MCP
// instructions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace tillerd::work {

struct About {
  std::string name;
  std::string os;    // "macos", "linux"
  std::string arch;  // "arm64", "x86_64"
  std::vector<std::string> offers;
  std::optional<std::string> shell;

  // Describes this computer; `name` replaces the found name when given. Never fails.
  static About here(const std::optional<std::string>& name);
};

// The name rule without a given name: COMPUTERNAME, else `hostname`'s output,
// trimmed and cut before the first ".", "computer" when that leaves nothing.
std::string computer_name();
// A raw name trimmed and cut before its first "."; "computer" when empty.
std::string tidy_name(const std::string& raw);
// The developer tools found on PATH, in their fixed order.
std::vector<std::string> offers();

// The operating system and processor texts of this build.
std::string_view build_os();
std::string_view build_arch();

}  // namespace tillerd::work
