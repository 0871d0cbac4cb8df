// Input.typeText: lines of text, Return between them, in chunks.
#include <algorithm>
#include <chrono>


#include "input/input.hpp"
#include "input/pause.hpp"

namespace helper {

namespace {

using namespace std::chrono_literals;

// A chunk is at most 16 UTF-16 units, a character beyond the first plane
// being two; a pair is never split.
constexpr int chunk_units = 16;
constexpr auto after_chunk = 8ms;
// How long to wait before typing the rest of a chunk that the platform
// typed only part of (it had no spare key free to bind).
constexpr auto before_retyping = 20ms;
// How long the windows get to read the typed keys before the keys bound to
// characters the keyboard lacked are given back.
constexpr auto before_unbinding = 250ms;

// The text's characters; a byte that starts no valid character reads as
// U+FFFD.
std::u32string characters(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    auto byte = uint8_t(text[i]);
    int length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
    char32_t c = length == 1 ? byte : length == 2 ? byte & 0x1f : length == 3 ? byte & 0x0f : byte & 0x07;
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      auto next = uint8_t(text[i + k]);
      valid = (next >> 6) == 2;
      c = (c << 6) | (next & 0x3f);
    }
    if (!valid) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += c;
    i += length;
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Tried<Done>> Input::typeText(Platform& platform, const std::string& text,
                                                    std::stop_token stop) {
  std::u32string all = characters(text);
  bool bound = false;
  size_t line_start = 0;
  for (bool first = true; line_start <= all.size(); first = false) {
    size_t line_end = all.find(U'\n', line_start);
    if (line_end == std::u32string::npos) line_end = all.size();
    if (stop.stop_requested()) co_return stopped();
    if (!first) {
      if (auto down = platform.key("Return", true); !down) co_return down.error();
      if (auto up = platform.key("Return", false); !up) co_return up.error();
    }
    for (size_t start = line_start; start < line_end;) {
      if (stop.stop_requested()) co_return stopped();
      size_t end = start;
      int units = 0;
      while (end < line_end && units + (all[end] > 0xffff ? 2 : 1) <= chunk_units) units += all[end++] > 0xffff ? 2 : 1;
      auto typed = platform.type(std::u32string_view(all).substr(start, end - start));
      if (!typed) co_return typed.error();
      bound = bound || typed->bound;
      start += std::min(typed->count, end - start);
      std::chrono::milliseconds next = start == end ? after_chunk : before_retyping;
      co_await pause(next);
    }
    line_start = line_end + 1;
  }
  if (bound) {
    co_await pause(before_unbinding);
    platform.unbind();
  }
  co_return Done{};
}

}  // namespace helper
