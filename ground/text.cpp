#include "text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tillerd::text {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `s`, or, when it is
// invalid, -(length of its maximal invalid subpart, at least 1). When the
// sequence is valid so far but cut off by the end of `s`, 0.
int sequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return 0;
    unsigned char x = b(i);
    bool ok = i == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) return -i;
  }
  return need + 1;
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else if (n == 0) {
      // A sequence cut off by the end is one maximal invalid subpart.
      out.append(replacement);
      bytes = {};
    } else {
      out.append(replacement);
      bytes.remove_prefix(-n);
    }
  }
  return out;
}

bool ascii(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  }
  return true;
}

bool valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = sequence(bytes);
    if (n <= 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

size_t complete_prefix(std::string_view bytes) {
  // Only the last three bytes can start an unfinished sequence.
  size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (size_t i = from; i < bytes.size(); ++i) {
    if (sequence(bytes.substr(i)) == 0) return i;
  }
  return bytes.size();
}

std::string LossyStream::add(std::string_view bytes) {
  std::string joined;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(bytes);
    pending_.clear();
    bytes = joined;
  }
  size_t safe = complete_prefix(bytes);
  std::string_view ready = bytes.substr(0, safe);
  std::string out = valid_utf8(ready) ? std::string(ready) : lossy(ready);
  pending_.assign(bytes.substr(safe));
  return out;
}

std::string LossyStream::finish() {
  std::string out = lossy(pending_);
  pending_.clear();
  return out;
}

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  // Plain pointers of distinct types, so the compiler need not assume that
  // each output byte may change the input.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = in + bytes.size() / 3 * 3;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* a = reinterpret_cast<const unsigned char*>(alphabet);
  for (; in != end; in += 3, o += 4) {
    uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    o[0] = a[v >> 18 & 63];
    o[1] = a[v >> 12 & 63];
    o[2] = a[v >> 6 & 63];
    o[3] = a[v & 63];
  }
  size_t rest = bytes.size() % 3;
  if (rest == 1) {
    uint32_t v = uint32_t{in[0]} << 16;
    o[0] = a[v >> 18 & 63];
    o[1] = a[v >> 12 & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (rest == 2) {
    uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8;
    o[0] = a[v >> 18 & 63];
    o[1] = a[v >> 12 & 63];
    o[2] = a[v >> 6 & 63];
    o[3] = '=';
  }
  return out;
}

namespace {

constexpr int8_t not_base64 = -1;

const std::array<int8_t, 256>& symbol_values() {
  static const std::array<int8_t, 256> values = [] {
    std::array<int8_t, 256> v{};
    v.fill(not_base64);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  return values;
}

Error bad_symbol(size_t offset, unsigned char byte) {
  return Error(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

Result<std::string> unbase64(std::string_view data) {
  const auto& value = symbol_values();
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  size_t rem = data.size() % 4;

  // A lone trailing symbol that is not in the alphabet (a line feed, say) is
  // named as such rather than as a bad length.
  if (rem == 1) {
    unsigned char last = byte(data.size() - 1);
    if (last != '=' && value[last] == not_base64) return bad_symbol(data.size() - 1, last);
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
      if (v == not_base64) return bad_symbol(i + k, byte(i + k));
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
    if (v == not_base64) return bad_symbol(body + k, b);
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

}  // namespace tillerd::text
