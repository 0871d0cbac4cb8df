/*
 * Maps named keys to the bytes sent to a terminal. Only ASCII letters are folded to lower case
 * before the linear search of a fixed table.
 */
#include "surfaces/keys.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace tillerd::surfaces {
namespace {

// Some names are aliases for the same bytes: enter and return, escape and esc.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> keys{{
    {"enter", "\r"},
    {"return", "\r"},
    {"tab", "\t"},
    {"escape", "\x1b"},
    {"esc", "\x1b"},
    {"backspace", "\x7f"},
    {"up", "\x1b[A"},
    {"down", "\x1b[B"},
    {"right", "\x1b[C"},
    {"left", "\x1b[D"},
    {"ctrl+c", "\x03"},
    {"ctrl+d", "\x04"},
    {"ctrl+z", "\x1a"},
    {"ctrl+l", "\x0c"},
    {"ctrl+r", "\x12"},
}};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Non-ASCII bytes are left as they are, so only ASCII spellings match regardless of case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<std::string> key_bytes(std::string_view name) {
  std::string lower = ascii_lower(name);
  for (const auto& [key, bytes] : keys) {
    // Matches on the whole name, so "CTRL+C" finds ctrl+c but "ctrl c" finds nothing.
    if (key == lower) return std::string(bytes);
  }
  // The error repeats the lower-cased name and lists each accepted key, leaving out the aliases.
  return Error(fmt::format(
      "there is no key '{}': use enter, tab, escape, backspace, up, down, left, right, or ctrl+c, ctrl+d, "
      "ctrl+z, ctrl+l, ctrl+r",
      lower));
}

}  // namespace tillerd::surfaces
