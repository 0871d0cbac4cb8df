#include "surfaces/typed.hpp"

#include <fmt/format.h>

namespace tillerd::surfaces {
namespace {

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether the line editor would run `command` as one command when typed as it is.
bool plain_line(std::string_view command) {
  for (unsigned char c : command) {
    if (control(c)) return false;
  }
  size_t first = command.find_first_not_of(' ');
  return first != std::string_view::npos && command[first] != '#';
}

}  // namespace

std::string ansi_c_quoted(std::string_view text) {
  std::string out = "$'";
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '!': out += "\\x21"; break;
      default:
        // Always two digits: a hexadecimal digit after the escape stays text.
        if (control(c)) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '\'';
  return out;
}

std::string typed(std::string_view command) {
  if (plain_line(command)) return std::string(command);
  return "eval " + ansi_c_quoted(command);
}

}  // namespace tillerd::surfaces
