/*
 * Implements the screen's rows and their scrollback lines. A Row keeps its cells, a `used` bound
 * past which every cell is default, and its own cluster list that marked cells index into.
 * Line::of packs a row into trimmed UTF-8 text, adding pen changes and per-cell offsets only when
 * needed; Line::into unpacks it into a row of any width. Grid keeps rows in a ring and hands them
 * over in screen order for resizing. Scrollback is a deque of lines that drops its oldest line at
 * its limit.
 */
#include "emulator/grid.hpp"

#include <algorithm>

#include "emulator/utf8.hpp"

namespace tillerd::emulator {
namespace {

// The cells that trimming drops from the end of a row: unwritten or a space, narrow, and drawn
// with the default pen.
bool trailing_blank(const Cell& cell) {
  return (cell.ch == 0 || cell.ch == ' ') && cell.width == 1 && cell.pen.plain();
}

}  // namespace

// With a plain pen only cells before `used` can differ from the default, so only those are reset.
// Any other pen fills every cell with its background, so the whole row counts as used.
void Row::clear(const Pen& blank) {
  clusters.clear();
  if (blank.plain()) {
    std::fill(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(std::min(used, cells.size())), Cell{});
    used = 0;
    return;
  }
  Cell cell;
  cell.pen = blank;
  std::fill(cells.begin(), cells.end(), cell);
  used = cells.size();
}

void Row::resize(int cols) {
  size_t old = cells.size();
  cells.resize(static_cast<size_t>(cols));
  used = std::min(used, cells.size());
  // A wide character cut in half by the new edge becomes a blank.
  if (cols > 0 && static_cast<size_t>(cols) < old && cells.back().width == 2) {
    cells.back().ch = 0;
    cells.back().width = 1;
  }
}

std::u32string Row::points(const Cell& cell) const {
  // An index past the row's clusters reads as a single blank.
  if (cell.ch & cluster_bit) {
    size_t i = cell.ch & ~cluster_bit;
    if (i < clusters.size()) return clusters[i];
    return U" ";
  }
  return std::u32string(1, cell.ch == 0 ? U' ' : static_cast<char32_t>(cell.ch));
}

void Row::set_points(int col, const uint32_t* points, int count) {
  Cell& cell = cells[static_cast<size_t>(col)];
  // Zero points leave the cell unwritten. One point is stored in the cell itself, and any cluster
  // slot it held stays in the list until a rebuild.
  if (count <= 1) {
    cell.ch = count == 1 ? points[0] : 0;
    return;
  }
  std::u32string cluster(points, points + count);
  // Overwriting a cell keeps its slot; rows rebuild their slots when they
  // have collected more than they could hold at once.
  if (cell.ch & cluster_bit && (cell.ch & ~cluster_bit) < clusters.size()) {
    clusters[cell.ch & ~cluster_bit] = std::move(cluster);
    return;
  }
  // The row rebuilds once its slots reach twice its width, for example 160 slots in an 80-column
  // row. Only slots that cells still point to are kept and renumbered. The cell being written is
  // skipped, because its new cluster is pushed afterwards.
  if (clusters.size() >= cells.size() * 2) {
    std::vector<std::u32string> kept;
    for (auto& other : cells) {
      if (other.ch & cluster_bit) {
        size_t i = other.ch & ~cluster_bit;
        if (i < clusters.size() && &other != &cell) {
          kept.push_back(std::move(clusters[i]));
          other.ch = cluster_bit | static_cast<uint32_t>(kept.size() - 1);
        }
      }
    }
    clusters = std::move(kept);
  }
  clusters.push_back(std::move(cluster));
  cell.ch = cluster_bit | static_cast<uint32_t>(clusters.size() - 1);
}

void Row::copy(int dst, const Row& from, int src, int count) {
  if (count <= 0) return;
  // Extends `used`, so the copied cells count when the row is cleared or stored.
  touch(static_cast<size_t>(dst + count));
  // Within one row, the copy direction follows the overlap, and cluster indices stay valid because
  // they point into the same list.
  if (&from == this) {
    auto first = cells.begin() + src;
    if (dst < src) {
      std::copy(first, first + count, cells.begin() + dst);
    } else {
      std::copy_backward(first, first + count, cells.begin() + dst + count);
    }
    return;
  }
  for (int i = 0; i < count; ++i) {
    const Cell& cell = from.cells[static_cast<size_t>(src + i)];
    cells[static_cast<size_t>(dst + i)] = cell;
    // A cluster index refers to the source row's list, so the cluster is stored again in this row.
    if (cell.ch & cluster_bit) {
      auto points = from.points(cell);
      std::vector<uint32_t> raw(points.begin(), points.end());
      set_points(dst + i, raw.data(), static_cast<int>(raw.size()));
    }
  }
}

bool Row::blank() const {
  for (size_t i = 0; i < used && i < cells.size(); ++i) {
    if (!trailing_blank(cells[i])) return false;
  }
  return true;
}

Line Line::of(const Row& row) {
  Line line;
  size_t end = std::min(row.used, row.cells.size());
  while (end > 0 && trailing_blank(row.cells[end - 1])) --end;
  // Most lines are narrow characters of one plain pen: copied straight.
  line.text.resize(end);
  char* out = line.text.data();
  size_t i = 0;
  for (; i < end; ++i) {
    const Cell& cell = row.cells[i];
    // The fast path stops at the first cell that is not ASCII, narrow and plainly drawn; the line
    // is then rebuilt from the start.
    if (cell.ch >= 0x80 || cell.width != 1 || !cell.pen.plain()) break;
    out[i] = cell.ch == 0 ? ' ' : static_cast<char>(cell.ch);
  }
  if (i == end) return line;
  line.text.clear();
  Pen pen;
  bool complex = false;
  std::vector<uint32_t> cells;
  std::vector<std::pair<uint32_t, Pen>> pens;
  line.text.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    const Cell& cell = row.cells[i];
    // Right halves of wide characters are left out; into recreates them from the width.
    if (cell.width == 0) continue;
    auto offset = static_cast<uint32_t>(line.text.size());
    if (cell.pen != pen) {
      pens.emplace_back(offset, cell.pen);
      pen = cell.pen;
    }
    // Two bits hold the width: byte offset 10 with width 2 gives 42.
    cells.push_back(offset << 2 | cell.width);
    if (cell.width != 1) complex = true;
    if (cell.ch & cluster_bit) {
      complex = true;
      for (char32_t c : row.points(cell)) append_utf8(line.text, c);
    } else {
      append_utf8(line.text, cell.ch == 0 ? U' ' : static_cast<char32_t>(cell.ch));
    }
  }
  if (!pens.empty() || complex) {
    line.extra = std::make_unique<Extra>();
    line.extra->pens = std::move(pens);
    if (complex) line.extra->cells = std::move(cells);
  }
  return line;
}

void Line::into(Row& row, int cols) const {
  row.cells.assign(static_cast<size_t>(cols), Cell{});
  row.clusters.clear();
  row.used = row.cells.size();
  size_t next_pen = 0;
  Pen pen;
  // Applies each pen whose starting byte offset has been reached.
  auto pen_at = [&](size_t offset) {
    if (!extra) return;
    while (next_pen < extra->pens.size() && extra->pens[next_pen].first <= offset) {
      pen = extra->pens[next_pen++].second;
    }
  };
  int col = 0;
  if (extra && !extra->cells.empty()) {
    const auto& cells = extra->cells;
    for (size_t i = 0; i < cells.size() && col < cols; ++i) {
      size_t start = cells[i] >> 2;
      size_t stop = i + 1 < cells.size() ? cells[i + 1] >> 2 : text.size();
      int width = static_cast<int>(cells[i] & 3);
      pen_at(start);
      std::vector<uint32_t> points;
      for (size_t at = start; at < stop;) points.push_back(next_utf8(text, at));
      // A wide character that would start in the last column ends the line there.
      if (width == 2 && col + 1 >= cols) break;
      row.cells[static_cast<size_t>(col)].pen = pen;
      row.cells[static_cast<size_t>(col)].width = static_cast<uint8_t>(width);
      row.set_points(col, points.data(), static_cast<int>(points.size()));
      if (width == 2) {
        row.cells[static_cast<size_t>(col + 1)] = Cell{0, pen, 0};
      }
      col += width;
    }
    return;
  }
  for (size_t at = 0; at < text.size() && col < cols;) {
    pen_at(at);
    uint32_t c = next_utf8(text, at);
    row.cells[static_cast<size_t>(col)] = Cell{c, pen, 1};
    ++col;
  }
}

void Grid::reset(int rows, int cols, const Pen& blank) {
  rows_.assign(static_cast<size_t>(rows), Row{});
  for (auto& row : rows_) {
    row.cells.assign(static_cast<size_t>(cols), Cell{});
    row.clear(blank);
  }
  top_ = 0;
  cols_ = cols;
}

std::vector<Row> Grid::take() {
  std::vector<Row> out;
  out.reserve(rows_.size());
  // Reads the rows through the ring, so the result starts with the screen's top row.
  for (int r = 0; r < rows(); ++r) out.push_back(std::move(row(r)));
  rows_.clear();
  top_ = 0;
  return out;
}

void Grid::put(std::vector<Row> rows, int cols) {
  rows_ = std::move(rows);
  top_ = 0;
  cols_ = cols;
}

void Scrollback::push(const Row& row) {
  if (limit_ == 0) return;
  // A limit of 0 keeps nothing; a full scrollback drops its oldest line first.
  if (lines_.size() >= limit_) lines_.pop_front();
  lines_.push_back(Line::of(row));
}

Line Scrollback::pop() {
  Line line = std::move(lines_.back());
  lines_.pop_back();
  return line;
}

}  // namespace tillerd::emulator
