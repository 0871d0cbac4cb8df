// A finished command's captured output as the person saw it: the raw bytes
// go through a scratch emulator wide enough that long lines do not wrap, so
// carriage-return progress lines, cursor movements and colours resolve and
// only the final state remains.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace tillerd::surfaces {

inline constexpr int scratch_cols = 500;
inline constexpr int scratch_rows = 50;
inline constexpr size_t scratch_scrollback = 200000;

// The output rendered as plain text, without white space at its end, and
// cut (the first 4000 and last 16000 bytes of a text over 20000).
Result<std::string> rendered_output(std::string_view bytes);

}  // namespace tillerd::surfaces
