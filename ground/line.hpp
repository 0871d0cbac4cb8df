// The small text rule for texts that programs in a terminal report: titles,
// status messages and program names; and the one way to trim white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tillerd {

// The bytes as UTF-8 (invalid sequences replaced by U+FFFD), cut to their
// first line (a carriage return before the line feed dropped), trimmed of
// white space at both ends, then cut to at most `max` characters; nothing
// when no text is left.
std::optional<std::string> line(std::string_view bytes, size_t max);

// What trimming takes for white space: Unicode's, in valid UTF-8 text; or
// only its ASCII part (tab, line feed, vertical tab, form feed, carriage
// return and space), in any bytes.
enum class White { unicode, ascii };

// `text` without white space at both ends.
std::string_view trimmed(std::string_view text, White white = White::unicode);
// `text` without white space at its end.
std::string_view trimmed_end(std::string_view text, White white = White::unicode);

// The first `max` characters of valid UTF-8 text (all of it when shorter).
std::string_view first_characters(std::string_view text, size_t max);

}  // namespace tillerd
