/*
 * Trims white space from the ends of UTF-8 text, cuts text to a count of characters, and takes the
 * first line of raw bytes for display; in the ascii mode only ASCII white counts, otherwise
 * decoded Unicode white space counts too.
 */
#include "line.hpp"

#include <cstdint>

#include "text.hpp"

namespace tillerd {
namespace {

bool is_white(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the character that starts at `i` of valid UTF-8; sets `len`.
uint32_t decode(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
  uint32_t c = b(i);
  // The lead byte alone picks the length, with no check of what follows, so the input must be
  // valid: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c < 0x80) return len = 1, c;
  if (c < 0xE0) return len = 2, ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  if (c < 0xF0) return len = 3, ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  return len = 4, ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                      (b(i + 3) & 0x3F);
}

// The start of the character that ends at `end` (exclusive) of valid UTF-8.
size_t previous(std::string_view s, size_t end) {
  // Steps back over continuation bytes, which have the form 10xxxxxx; end must be above zero.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

namespace {

// The length of the white character that starts at `i`; 0 when it is none.
size_t white_at(std::string_view s, size_t i, White white) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_white(c) ? 1 : 0;
  if (white == White::ascii) return 0;
  size_t len;
  return is_white(decode(s, i, len)) ? len : 0;
}

size_t start_of_text(std::string_view s, White white) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = white_at(s, start, white);
    if (len == 0) break;
    start += len;
  }
  return start;
}

size_t end_of_text(std::string_view s, size_t start, White white) {
  size_t end = s.size();
  while (end > start) {
    size_t at = white == White::ascii ? end - 1 : previous(s, end);
    // The white character found at `at` must run exactly to `end`; in ascii mode a byte of a
    // multibyte character is 0x80 or above, counts as not white and stops the trim.
    if (white_at(s, at, white) != end - at) break;
    end = at;
  }
  return end;
}

}  // namespace

std::string_view trimmed(std::string_view text, White white) {
  size_t start = start_of_text(text, white);
  return text.substr(start, end_of_text(text, start, white) - start);
}

std::string_view trimmed_end(std::string_view text, White white) {
  return text.substr(0, end_of_text(text, 0, white));
}

std::string_view first_characters(std::string_view text, size_t max) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < max; ++count) {
    size_t len;
    decode(text, i, len);
    i += len;
  }
  return text.substr(0, i);
}

std::optional<std::string> line(std::string_view bytes, size_t max) {
  std::string decoded = text::lossy(bytes);
  std::string_view first = decoded;
  // Only the text before the first line feed is kept, with a carriage return before it dropped: "
  // ok\r\nmore" with a max of at least 2 gives "ok"; nothing left after trimming gives no line.
  if (auto feed = first.find('\n'); feed != std::string_view::npos) {
    first = first.substr(0, feed);
    if (first.ends_with('\r')) first.remove_suffix(1);
  }
  std::string_view cut = first_characters(trimmed(first), max);
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

}  // namespace tillerd
