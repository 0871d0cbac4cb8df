// Rendering a terminal's emulator for readers and viewers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tillerd::emulator {
class Screen;
}

namespace tillerd::surfaces {

// The emulator's contents (the scrollback, then the screen) as plain text
// (vt false) or with VT sequences that a fresh terminal of the same size can
// replay (vt true); with a line count, only the last lines.
Result<std::string> format(const emulator::Screen& screen, bool vt, std::optional<size_t> lines = std::nullopt);

// The last `count` lines of a text: a line ends at a line feed (a carriage
// return before it dropped), and an empty piece after the last line feed is
// not a line; joined by single line feeds, without a final one.
std::string last_lines(std::string_view text, size_t count);

}  // namespace tillerd::surfaces
