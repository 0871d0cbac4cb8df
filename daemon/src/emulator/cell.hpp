// The smallest pieces of the emulator's screen: colours, the pen that draws
// with them, and one cell of the grid.
//
// A cell is 16 bytes: one code point (or, with the top bit set, the index of
// a cluster of code points kept by its row), the pen, and the display width
// (2 for the left half of a wide character, 0 for its right half).
#pragma once

#include <cstdint>
#include <cstring>

namespace tillerd::emulator {

struct Color {
  enum Kind : uint8_t { standard = 0, indexed = 1, rgb = 2 };
  Kind kind = standard;  // standard: the terminal's default colour
  uint8_t a = 0;         // the index, or red
  uint8_t b = 0;         // green
  uint8_t c = 0;         // blue

  bool operator==(const Color&) const = default;
};

struct Pen {
  enum Flag : uint8_t { bold = 1, italic = 2, blink = 4, reverse = 8, strike = 16 };
  Color fg;
  Color bg;
  uint8_t flags = 0;
  uint8_t underline = 0;  // 0 none, 1 single, 2 double, 3 curly
  uint8_t font = 0;       // 0 primary, 1..9 alternates

  bool operator==(const Pen&) const = default;
  // The default pen is all zero bytes; this test runs for every cell stored.
  bool plain() const {
    uint64_t head;
    uint32_t tail;
    std::memcpy(&head, this, 8);
    std::memcpy(&tail, reinterpret_cast<const char*>(this) + 7, 4);
    return (head | tail) == 0;
  }
};

static_assert(sizeof(Pen) == 11);

inline constexpr uint32_t cluster_bit = 0x80000000u;

struct Cell {
  uint32_t ch = 0;  // 0: never written (shown as a blank)
  Pen pen;
  uint8_t width = 1;

  bool operator==(const Cell&) const = default;
};

static_assert(sizeof(Cell) == 16);

}  // namespace tillerd::emulator
