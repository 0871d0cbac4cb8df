// The libvterm binding: libvterm's state layer drives our grid through
// these callbacks. The framing of the byte stream lives in framer.cpp, the
// rendering in render.cpp.
#include "emulator/screen.hpp"

#include <fmt/format.h>
#include <vterm.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "emulator/utf8.hpp"

namespace tillerd::emulator {
namespace {

// Either default colour becomes an empty Color; indexed colours keep their index, and any other
// colour is taken as RGB.
Color color_of(const VTermColor& c) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return Color{};
  if (VTERM_COLOR_IS_INDEXED(&c)) return Color{Color::indexed, c.indexed.idx, 0, 0};
  return Color{Color::rgb, c.rgb.red, c.rgb.green, c.rgb.blue};
}

void set_flag(Pen& pen, uint8_t flag, bool on) {
  if (on) {
    pen.flags |= flag;
  } else {
    pen.flags &= static_cast<uint8_t>(~flag);
  }
}

}  // namespace

// Turns libvterm's C callbacks into calls on the Screen; no exception leaves.
struct Bridge {
  // The user pointer is the Screen that create() registered with libvterm.
  static Screen& self(void* user) { return *static_cast<Screen*>(user); }

  // Each exception ends as a message on the Screen, which keeps the first one for feed() or
  // resize() to return. The result is always 1, so libvterm counts the callback as done even when
  // it failed.
  template <class F>
  static int guarded(void* user, F&& body) {
    try {
      body(self(user));
    } catch (const std::exception& e) {
      self(user).fail(e.what());
    } catch (...) {
      self(user).fail("unknown exception");
    }
    return 1;
  }

  // A zero first code point gives an empty cell, a zero second one gives the usual single point,
  // and otherwise up to VTERM_MAX_CHARS_PER_CELL non-zero points are counted as one cluster.
  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    return guarded(user, [&](Screen& s) {
      int count = 1;
      if (info->chars[0] == 0) {
        count = 0;
      } else if (info->chars[1] != 0) {
        while (count < VTERM_MAX_CHARS_PER_CELL && info->chars[count]) ++count;
      }
      s.put(info->chars, count, info->width, pos.row, pos.col);
    });
  }
  // Visibility is ignored here; settermprop keeps it in the modes, and cursor() reads it from
  // there.
  static int movecursor(VTermPos pos, VTermPos, int visible, void* user) {
    return guarded(user, [&](Screen& s) {
      s.cursor_.row = pos.row;
      s.cursor_.col = pos.col;
    });
  }
  // Returning 0 tells libvterm that the scroll was not done, and it then moves and erases the
  // rectangle through moverect and erase; only scroll() sets done.
  static int scrollrect(VTermRect rect, int down, int right, void* user) {
    bool done = false;
    guarded(user, [&](Screen& s) {
      s.scroll(rect.start_row, rect.end_row, rect.start_col, rect.end_col, down, right, done);
    });
    return done ? 1 : 0;
  }
  static int moverect(VTermRect dest, VTermRect src, void* user) {
    return guarded(user, [&](Screen& s) {
      s.move(dest.start_row, dest.end_row, dest.start_col, dest.end_col, src.start_row, src.start_col);
    });
  }
  static int erase(VTermRect rect, int, void* user) {
    return guarded(user, [&](Screen& s) { s.erase(rect.start_row, rect.end_row, rect.start_col, rect.end_col); });
  }
  static int initpen(void* user) {
    return guarded(user, [&](Screen& s) { s.pen_ = Pen{}; });
  }
  static int setpenattr(VTermAttr attr, VTermValue* val, void* user) {
    return guarded(user, [&](Screen& s) {
      Pen& pen = s.pen_;
      switch (attr) {
        case VTERM_ATTR_BOLD: set_flag(pen, Pen::bold, val->boolean); break;
        case VTERM_ATTR_UNDERLINE: pen.underline = static_cast<uint8_t>(std::clamp(val->number, 0, 3)); break;
        case VTERM_ATTR_ITALIC: set_flag(pen, Pen::italic, val->boolean); break;
        case VTERM_ATTR_BLINK: set_flag(pen, Pen::blink, val->boolean); break;
        case VTERM_ATTR_REVERSE: set_flag(pen, Pen::reverse, val->boolean); break;
        case VTERM_ATTR_STRIKE: set_flag(pen, Pen::strike, val->boolean); break;
        case VTERM_ATTR_FONT: pen.font = static_cast<uint8_t>(std::clamp(val->number, 0, 9)); break;
        case VTERM_ATTR_FOREGROUND: pen.fg = color_of(val->color); break;
        case VTERM_ATTR_BACKGROUND: pen.bg = color_of(val->color); break;
        default: break;
      }
    });
  }
  // Values are stored as libvterm gives them; render() checks the cursor shape's range before it
  // uses it.
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    return guarded(user, [&](Screen& s) {
      Modes& m = s.modes_;
      switch (prop) {
        case VTERM_PROP_CURSORVISIBLE: m.cursor_visible = val->boolean; break;
        case VTERM_PROP_CURSORBLINK: m.cursor_blink = val->boolean; break;
        case VTERM_PROP_CURSORSHAPE: m.cursor_shape = val->number; break;
        case VTERM_PROP_REVERSE: m.reverse = val->boolean; break;
        case VTERM_PROP_MOUSE: m.mouse = val->number; break;
        // The primary cursor is saved only on a real change to the alternate screen, so a second
        // switch-on does not overwrite it; render() puts the cursor back there before it switches
        // to the alternate screen.
        case VTERM_PROP_ALTSCREEN:
          if (static_cast<bool>(val->boolean) != m.alternate) {
            if (val->boolean) s.primary_cursor_ = s.cursor_;
            m.alternate = val->boolean;
          }
          break;
        default: break;
      }
    });
  }
  // Bells and line attributes are accepted and dropped.
  static int bell(void*) { return 1; }
  static int resize(int rows, int cols, VTermPos* delta, void* user) {
    return guarded(user, [&](Screen& s) { s.resized(rows, cols, delta->row); });
  }
  static int setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }

  // Bytes libvterm sends back, such as answers to queries, are passed to write_back when one is
  // set, and are dropped otherwise.
  static void output(const char* bytes, size_t len, void* user) {
    guarded(user, [&](Screen& s) {
      if (s.callbacks_.write_back) s.callbacks_.write_back(std::string_view(bytes, len));
    });
  }

  static const VTermStateCallbacks callbacks;
};

// A positional initializer: the order must be that of VTermStateCallbacks' fields.
const VTermStateCallbacks Bridge::callbacks = {
    Bridge::putglyph, Bridge::movecursor, Bridge::scrollrect, Bridge::moverect,
    Bridge::erase,    Bridge::initpen,    Bridge::setpenattr, Bridge::settermprop,
    Bridge::bell,     Bridge::resize,     Bridge::setlineinfo,
};

// Only the grids are made here; create() makes and connects libvterm.
Screen::Screen(int cols, int rows, Callbacks callbacks, size_t scrollback)
    : callbacks_(std::move(callbacks)), cols_(cols), rows_(rows), scrollback_(scrollback) {
  primary_.reset(rows, cols, Pen{});
  alternate_.reset(rows, cols, Pen{});
}

// Sizes are clamped to 1..65535. The Screen is heap-allocated, so the pointer handed to libvterm
// stays valid while the unique_ptr is moved out. The hard reset already runs callbacks such as
// initpen, and a failure in them is returned here. On an early return the unique_ptr frees the
// Screen, and its destructor frees vt_.
Result<std::unique_ptr<Screen>> Screen::create(int cols, int rows, Callbacks callbacks, size_t scrollback) {
  cols = std::clamp(cols, 1, 0xFFFF);
  rows = std::clamp(rows, 1, 0xFFFF);
  std::unique_ptr<Screen> screen(new Screen(cols, rows, std::move(callbacks), scrollback));
  screen->vt_ = vterm_new(rows, cols);
  if (!screen->vt_) return Error("couldn't make a terminal emulator");
  vterm_set_utf8(screen->vt_, 1);
  screen->state_ = vterm_obtain_state(screen->vt_);
  if (!screen->state_) return Error("couldn't make a terminal emulator");
  vterm_state_set_callbacks(screen->state_, &Bridge::callbacks, screen.get());
  vterm_output_set_callback(screen->vt_, &Bridge::output, screen.get());
  vterm_state_reset(screen->state_, 1);
  if (!screen->failure_.empty()) return Error(screen->failure_).context("couldn't make a terminal emulator");
  return screen;
}

// Freeing the VTerm also frees the state obtained from it.
Screen::~Screen() {
  if (vt_) vterm_free(vt_);
}

// Only the first failure is kept; later ones are often caused by it.
void Screen::fail(const char* what) {
  if (failure_.empty()) failure_ = what;
}

// failure_ is cleared first, so a failure reported here comes from these bytes alone.
Status Screen::feed(std::string_view bytes) {
  failure_.clear();
  try {
    frame(bytes);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  if (!failure_.empty()) return Error(failure_).context("the terminal emulator failed");
  return {};
}

Status Screen::resize(int cols, int rows) {
  cols = std::clamp(cols, 1, 0xFFFF);
  rows = std::clamp(rows, 1, 0xFFFF);
  failure_.clear();
  // Read before vterm_set_size, whose resize callback changes the grids.
  bool region = modes_.region_top != 0 || modes_.region_bottom != -1;
  vterm_set_size(vt_, rows, cols);
  if (region) {
    // libvterm keeps a scrolling region across a resize even when it no
    // longer fits the screen, and then scrolls outside its own memory. As
    // other terminals do, a resize resets the region (CAN first ends any
    // sequence libvterm is in the middle of), and the cursor stays put.
    std::string reset = fmt::format("\x18\x1b[r\x1b[{};{}H", cursor_.row + 1, cursor_.col + 1);
    write(reset);
    // The CAN ended whatever sequence the mode reader was following as well.
    mode_reader_.cancel();
  }
  run_open_ = false;
  ModeReader::resized(modes_, rows_);
  if (!failure_.empty()) return Error(failure_).context("the terminal emulator failed");
  return {};
}

// Erased and scrolled-in cells keep only the current background colour; every other attribute is
// dropped.
Pen Screen::blank_pen() const {
  Pen blank;
  blank.bg = pen_.bg;
  return blank;
}

Cursor Screen::cursor() const {
  Cursor c = cursor_;
  c.visible = modes_.cursor_visible;
  return c;
}

// A position outside the screen gives an empty view, and so does the right half of a wide
// character (width 0), apart from its pen.
CellView Screen::cell(int row, int col) const {
  CellView view;
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return view;
  const Row& r = grid().row(row);
  const Cell& cell = r.cells[static_cast<size_t>(col)];
  view.pen = cell.pen;
  view.width = cell.width;
  if (cell.width != 0) {
    for (char32_t c : r.points(cell)) append_utf8(view.text, c);
  }
  return view;
}

void Screen::put(const uint32_t* points, int count, int width, int row, int col) {
  // Recorded even for positions outside the screen. A width of 0 or less marks a repeat as unsafe;
  // a positive width clears the mark, except while aligning.
  last_put_ = {row, col, width};
  if (width <= 0) {
    repeat_unsafe_ = true;
  } else if (!aligning_) {
    repeat_unsafe_ = false;
  }
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return;
  Row& r = grid().row(row);
  auto& cells = r.cells;
  auto c = static_cast<size_t>(col);
  Cell& cell = cells[c];
  // Only when the character and the cell are both narrow single points, with no cluster to replace
  // and no wide neighbour to split.
  if (width == 1 && count == 1 && cell.width == 1 && !(cell.ch & cluster_bit)) {
    // The common case: a narrow character over a narrow one.
    cell.ch = points[0];
    cell.pen = pen_;
    if (c >= r.used) r.used = c + 1;
    return;
  }
  // Writing over half of a wide character blanks its other half.
  if (cells[c].width == 0 && c > 0) {
    cells[c - 1].ch = 0;
    cells[c - 1].width = 1;
  }
  // The cell is the left half of a wide character, so its right half becomes a narrow blank.
  if (cells[c].width == 2 && c + 1 < cells.size()) {
    cells[c + 1].ch = 0;
    cells[c + 1].width = 1;
  }
  // The next cell becomes a width-0 continuation. If it was the start of another wide character,
  // that character's right half at c+2 is blanked. In the last column there is no next cell, and
  // the character is stored as narrow: with 80 columns, a wide character at column 79 gets width
  // 1.
  if (width == 2 && c + 1 < cells.size()) {
    if (cells[c + 1].width == 2 && c + 2 < cells.size()) {
      cells[c + 2].ch = 0;
      cells[c + 2].width = 1;
    }
    cells[c + 1] = Cell{0, pen_, 0};
  } else {
    width = 1;
  }
  r.touch(c + static_cast<size_t>(width));
  cells[c].pen = pen_;
  cells[c].width = static_cast<uint8_t>(width);
  // Several points, or a cell that already has cluster_bit set, go through set_points; a single
  // point is stored directly in ch.
  if (count == 1 && !(cells[c].ch & cluster_bit)) {
    cells[c].ch = points[0];
  } else {
    r.set_points(col, points, count);
  }
}

// Only full-width vertical scrolls are done here; anything else leaves done false for libvterm to
// handle. Rows that scroll off the top of the primary screen go to the scrollback only when the
// region starts at row 0, and never from the alternate screen.
void Screen::scroll(int start_row, int end_row, int start_col, int end_col, int down, int right, bool& done) {
  if (right != 0 || start_col != 0 || end_col != cols_) return;
  start_row = std::max(start_row, 0);
  end_row = std::min(end_row, rows_);
  bool keep = !modes_.alternate && start_row == 0;
  grid().scroll(start_row, end_row, down, blank_pen(), [&](const Row& row) {
    if (keep) scrollback_.push(row);
  });
  done = true;
}

// The copy direction keeps overlapping rows intact: moving up copies top first, moving down bottom
// first. For example, rows 1..10 moved to 2..11 copy row 10 to 11 first.
void Screen::move(int dst_row0, int dst_row1, int dst_col0, int dst_col1, int src_row0, int src_col0) {
  int height = dst_row1 - dst_row0;
  int width = dst_col1 - dst_col0;
  // Only whole rectangles inside the screen are moved.
  if (height <= 0 || width <= 0 || dst_row0 < 0 || src_row0 < 0 || dst_col0 < 0 || src_col0 < 0 ||
      dst_row1 > rows_ || src_row0 + height > rows_ || dst_col1 > cols_ || src_col0 + width > cols_) {
    return;
  }
  Grid& g = grid();
  auto one = [&](int r) { g.row(dst_row0 + r).copy(dst_col0, g.row(src_row0 + r), src_col0, width); };
  if (dst_row0 <= src_row0) {
    for (int r = 0; r < height; ++r) one(r);
  } else {
    for (int r = height - 1; r >= 0; --r) one(r);
  }
}

// Full-width rows are cleared whole. A partial erase first splits any wide character cut by its
// edges.
void Screen::erase(int start_row, int end_row, int start_col, int end_col) {
  start_row = std::max(start_row, 0);
  end_row = std::min(end_row, rows_);
  start_col = std::max(start_col, 0);
  end_col = std::min(end_col, cols_);
  if (start_col >= end_col) return;
  Pen blank = blank_pen();
  Grid& g = grid();
  for (int row = start_row; row < end_row; ++row) {
    Row& r = g.row(row);
    if (start_col == 0 && end_col == cols_) {
      r.clear(blank);
      continue;
    }
    auto& cells = r.cells;
    if (start_col > 0 && cells[static_cast<size_t>(start_col)].width == 0) {
      cells[static_cast<size_t>(start_col - 1)].ch = 0;
      cells[static_cast<size_t>(start_col - 1)].width = 1;
    }
    if (end_col < cols_ && cells[static_cast<size_t>(end_col - 1)].width == 2) {
      cells[static_cast<size_t>(end_col)].ch = 0;
      cells[static_cast<size_t>(end_col)].width = 1;
    }
    if (!blank.plain()) r.touch(static_cast<size_t>(end_col));
    // With a plain blank, cells from r.used on are left untouched: used 10, span 2..40 gives stop
    // 10; used 1, span 5..40 gives stop 5, so no cell is written. A coloured background fills the
    // whole span.
    size_t stop = std::min(static_cast<size_t>(end_col), std::max(r.used, static_cast<size_t>(start_col)));
    if (!blank.plain()) stop = static_cast<size_t>(end_col);
    for (size_t col = static_cast<size_t>(start_col); col < stop; ++col) cells[col] = Cell{0, blank, 1};
  }
}

// delta_row tells libvterm how far to move its cursor, so the cursor's line stays under it as rows
// move.
void Screen::resized(int rows, int cols, int& delta_row) {
  int old_rows = rows_;
  // The primary screen keeps its cursor line in view: shrinking drops blank
  // rows below the cursor first and pushes the rest from the top into the
  // scrollback; growing brings lines back from the scrollback.
  {
    bool active = !modes_.alternate;
    int cursor_row = active ? cursor_.row : primary_cursor_.row;
    std::vector<Row> list = primary_.take();
    for (auto& row : list) row.resize(cols);
    int moved = 0;
    if (rows < old_rows) {
      int excess = old_rows - rows;
      // For example, shrinking from 24 to 20 rows with the cursor at row 10 and rows 21..23 blank
      // drops those 3 rows, and one excess row remains.
      while (excess > 0 && static_cast<int>(list.size()) - 1 > cursor_row && list.back().blank()) {
        list.pop_back();
        --excess;
      }
      // Rows above the cursor go to the scrollback; what is still too much
      // goes from the bottom, so that the cursor's row stays.
      int above = std::min(excess, std::max(0, cursor_row));
      for (int i = 0; i < above; ++i) scrollback_.push(list[static_cast<size_t>(i)]);
      list.erase(list.begin(), list.begin() + above);
      list.resize(static_cast<size_t>(rows));
      moved = -above;
    } else if (rows > old_rows) {
      // The scrollback returns its newest line first, so back is filled from its end, keeping the
      // older lines on top. moved equals the rows pulled, since the cursor's line moves down by
      // that many.
      int pulled = std::min<int>(rows - old_rows, static_cast<int>(scrollback_.size()));
      std::vector<Row> back(static_cast<size_t>(pulled));
      for (int i = pulled - 1; i >= 0; --i) scrollback_.pop().into(back[static_cast<size_t>(i)], cols);
      list.insert(list.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
      moved = pulled;
      while (static_cast<int>(list.size()) < rows) {
        Row row;
        row.cells.assign(static_cast<size_t>(cols), Cell{});
        list.push_back(std::move(row));
      }
    }
    primary_.put(std::move(list), cols);
    if (active) {
      delta_row += moved;
    } else {
      // On the alternate screen, the saved primary cursor takes the shift itself, clamped into the
      // new size.
      primary_cursor_.row = std::clamp(primary_cursor_.row + moved, 0, rows - 1);
      primary_cursor_.col = std::min(primary_cursor_.col, cols - 1);
    }
  }
  {
    // The alternate screen never uses the scrollback. With the primary screen active its cursor is
    // taken as row 0, so rows are cut from the bottom. For example, 24 rows to 20 with the cursor
    // at 22 gives below = min(4, 1) = 1 and above = 3.
    std::vector<Row> list = alternate_.take();
    for (auto& row : list) row.resize(cols);
    if (rows < old_rows) {
      int excess = old_rows - rows;
      int cursor_row = modes_.alternate ? cursor_.row : 0;
      // Rows below the cursor go first, then rows above it.
      int below = std::min(excess, std::max(0, old_rows - 1 - cursor_row));
      list.resize(list.size() - static_cast<size_t>(below));
      int above = excess - below;
      list.erase(list.begin(), list.begin() + above);
      if (modes_.alternate) delta_row -= above;
    }
    while (static_cast<int>(list.size()) < rows) {
      Row row;
      row.cells.assign(static_cast<size_t>(cols), Cell{});
      list.push_back(std::move(row));
    }
    alternate_.put(std::move(list), cols);
  }
  // Updated last, since the code above reads rows_ as the old row count.
  rows_ = rows;
  cols_ = cols;
}

}  // namespace tillerd::emulator
