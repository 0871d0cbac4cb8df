// Decoding of canonical standard base64 that names what is wrong: the first
// symbol outside the alphabet, a length that leaves a lone symbol, padding
// that is missing, misplaced or superfluous, or a last symbol with stray bits.
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "files/files.hpp"

namespace tillerd::files {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int invalid = -1;

const std::array<int8_t, 256>& table() {
  static const std::array<int8_t, 256> t = [] {
    std::array<int8_t, 256> v{};
    v.fill(invalid);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  return t;
}

Error bad_symbol(size_t offset, unsigned char byte) {
  return Error(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

Result<std::string> decoded(std::string_view data) {
  const auto& value = table();
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  size_t rem = data.size() % 4;

  // A lone trailing symbol that is not in the alphabet (a line feed, say) is
  // named as such rather than as a bad length.
  if (rem == 1) {
    unsigned char last = byte(data.size() - 1);
    if (last != '=' && value[last] == invalid) return bad_symbol(data.size() - 1, last);
  }

  // Every complete group but the last is pure data; padding there is a bad symbol.
  size_t body = data.size() - rem;
  if (rem == 0 && body >= 4) body -= 4;
  std::string out;
  out.reserve(data.size() / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = value[byte(i + k)];
      if (v == invalid) return bad_symbol(i + k, byte(i + k));
      n = n << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8 & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

  // The last, possibly partial, group with its padding.
  size_t symbols = 0, padding = 0, first_pad = 0;
  uint32_t morsels[4] = {0, 0, 0, 0};
  unsigned char last_symbol = 0;
  for (size_t k = 0; body + k < data.size(); ++k) {
    unsigned char b = byte(body + k);
    if (b == '=') {
      if (k < 2) return bad_symbol(body + k, b);
      if (padding == 0) first_pad = k;
      ++padding;
      continue;
    }
    if (padding > 0) return bad_symbol(body + first_pad, '=');
    int v = value[b];
    if (v == invalid) return bad_symbol(body + k, b);
    last_symbol = b;
    morsels[symbols++] = static_cast<uint32_t>(v);
  }
  if (!data.empty() && symbols < 2) return Error(fmt::format("Invalid input length: {}", body + symbols));
  if ((padding + symbols) % 4 != 0) return Error("Invalid padding");
  size_t bytes = symbols * 6 / 8;
  uint32_t n = morsels[0] << 26 | morsels[1] << 20 | morsels[2] << 14 | morsels[3] << 8;
  uint32_t unused = ~uint32_t{0} >> (bytes * 8);
  if (symbols > 0 && (n & unused) != 0) {
    return Error(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));
  }
  for (size_t k = 0; k < bytes; ++k) out += static_cast<char>(n >> (24 - 8 * k) & 0xFF);
  return out;
}

}  // namespace tillerd::files
