// The emulator's screen as rows of cells kept in a ring, and the scrollback
// of lines that scrolled off its top, kept compactly.
//
// Scrolling the whole screen moves the ring's top instead of the rows, so a
// line feed at the bottom costs the same at any size. A scrolled-off row is
// stored as its UTF-8 text with trailing blanks dropped; only rows with
// colours, attributes, wide characters or combining marks carry more.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emulator/cell.hpp"

namespace tillerd::emulator {

struct Row {
  std::vector<Cell> cells;
  // Cells from here on are all default (never written, no pen): what
  // clearing and storing a row have to look at ends here.
  size_t used = 0;
  // Cells holding more than one code point point here (Cell::ch with cluster_bit).
  std::vector<std::u32string> clusters;

  // Every cell blank, drawn with `blank` (a pen that only keeps a background).
  void clear(const Pen& blank);
  void resize(int cols);
  // The code points of a cell; `ch` 0 reads as a blank.
  std::u32string points(const Cell& cell) const;
  // Puts a cluster of code points into a cell.
  void set_points(int col, const uint32_t* points, int count);
  // Copies `count` cells from `from` at `src` (may be this row) to `dst`.
  void copy(int dst, const Row& from, int src, int count);
  bool blank() const;
  void touch(size_t end) {
    if (end > used) used = end < cells.size() ? end : cells.size();
  }
};

// One scrolled-off line.
struct Line {
  struct Extra {
    // Pens by the byte offset of `text` where each starts; none: plain throughout.
    std::vector<std::pair<uint32_t, Pen>> pens;
    // Per cell (right halves of wide characters left out): byte offset << 2 | width.
    // Kept only when some cell is not a single narrow code point.
    std::vector<uint32_t> cells;
  };
  std::string text;
  std::unique_ptr<Extra> extra;

  static Line of(const Row& row);
  // Back into cells (for a screen that grows into its scrollback).
  void into(Row& row, int cols) const;
};

class Grid {
 public:
  void reset(int rows, int cols, const Pen& blank);
  int rows() const { return static_cast<int>(rows_.size()); }
  int cols() const { return cols_; }

  Row& row(int r) {
    size_t i = top_ + static_cast<size_t>(r);
    if (i >= rows_.size()) i -= rows_.size();
    return rows_[i];
  }
  const Row& row(int r) const { return const_cast<Grid*>(this)->row(r); }

  // Moves rows [start, end) up by n (n > 0) or down by -n, clearing the rows
  // left behind with `blank`. Rows leaving the top of a region that starts at
  // the top are handed to `off` first, when given.
  template <class Off>
  void scroll(int start, int end, int n, const Pen& blank, Off&& off);

  // Rows in order, for resizing.
  std::vector<Row> take();
  void put(std::vector<Row> rows, int cols);

 private:
  std::vector<Row> rows_;
  size_t top_ = 0;
  int cols_ = 0;
};

class Scrollback {
 public:
  explicit Scrollback(size_t limit) : limit_(limit) {}
  void push(const Row& row);
  // Takes the newest line back.
  Line pop();
  size_t size() const { return lines_.size(); }
  const Line& operator[](size_t i) const { return lines_[i]; }
  void clear() { lines_.clear(); }

 private:
  size_t limit_;
  std::deque<Line> lines_;
};

template <class Off>
void Grid::scroll(int start, int end, int n, const Pen& blank, Off&& off) {
  int height = end - start;
  if (n == 0 || height <= 0) return;
  int count = n > 0 ? n : -n;
  if (count > height) count = height;
  if (n > 0) {
    for (int r = 0; r < count; ++r) off(row(start + r));
  }
  if (start == 0 && end == rows()) {
    // The whole screen: turn the ring.
    size_t size = rows_.size();
    if (n > 0) {
      for (int r = 0; r < count; ++r) row(r).clear(blank);
      top_ = (top_ + static_cast<size_t>(count)) % size;
    } else {
      top_ = (top_ + size - static_cast<size_t>(count)) % size;
      for (int r = 0; r < count; ++r) row(r).clear(blank);
    }
    return;
  }
  if (n > 0) {
    for (int r = start; r + count < end; ++r) std::swap(row(r), row(r + count));
    for (int r = end - count; r < end; ++r) row(r).clear(blank);
  } else {
    for (int r = end - 1; r - count >= start; --r) std::swap(row(r), row(r - count));
    for (int r = start; r < start + count; ++r) row(r).clear(blank);
  }
}

}  // namespace tillerd::emulator
