// UTF-8 for the code points the emulator stores: encoding one, and reading
// one back from text the emulator wrote itself.
#pragma once

#include <cstdint>
#include <string>

namespace tillerd::emulator {

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    append_utf8(out, 0xFFFD);
  }
}

// Reads the code point at `at` of text written by append_utf8 and moves past it.
inline uint32_t next_utf8(const std::string& text, size_t& at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i])); };
  uint32_t c = b(at);
  size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (at + len > text.size()) {
    at = text.size();
    return 0xFFFD;
  }
  if (len == 1) {
    at += 1;
    return c;
  }
  uint32_t out = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) out = (out << 6) | (b(at + i) & 0x3F);
  at += len;
  return out;
}

}  // namespace tillerd::emulator
