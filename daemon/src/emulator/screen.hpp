// The terminal emulator of one terminal: libvterm's parser and state layer
// read the byte stream, and we keep the screen ourselves (a ring of rows and
// a compact scrollback), frame OSC sequences ourselves, and read the
// program-status reports among them.
//
// Single-threaded: one thread feeds, resizes and renders, and every callback
// runs on it, inside feed() or resize(), in the order of the stream.
//
// Control strings are framed here, because libvterm reads one split across
// two writes as if its last piece were all of it. The framer collects each
// one whole (up to a bound, past which it is dropped). OSC sequences never
// reach libvterm: we take titles (OSC 0 and 2) and program-status reports
// (OSC 7501) and drop the rest, which libvterm would ignore anyway. A DCS
// goes to libvterm in one write; APC, PM and SOS strings, which libvterm
// would print as text, are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "emulator/cell.hpp"
#include "emulator/grid.hpp"
#include "emulator/modes.hpp"
#include "emulator/parser_shadow.hpp"
#include "error.hpp"

struct VTerm;
struct VTermState;

namespace tillerd::emulator {

struct ProgramReport;

struct Cursor {
  int row = 0;
  int col = 0;
  bool visible = true;
  bool operator==(const Cursor&) const = default;
};

// One cell as a viewer sees it.
struct CellView {
  std::string text;  // UTF-8; a blank for an empty cell, empty for the right half of a wide one
  Pen pen;
  int width = 1;
  bool operator==(const CellView&) const = default;
};

class Screen {
 public:
  struct Callbacks {
    // Bytes the terminal answers to the program (reports, query answers).
    std::function<void(std::string_view)> write_back;
    // A program set the title; the bytes as it sent them.
    std::function<void(std::string_view)> title;
    // A program-status report that passed every check.
    std::function<void(const emulator::ProgramReport&)> status;
  };

  // Lines kept above the screen unless create() is told otherwise.
  static constexpr size_t scrollback_limit = 10000;
  // A control string (OSC or DCS) longer than this is dropped whole.
  static constexpr size_t string_limit = 16384;
  // The control strings the framer collects: OSC for us, DCS for libvterm,
  // and APC, PM and SOS, which nothing here reads.
  enum class Strings : uint8_t { osc, dcs, ignored };

  static Result<std::unique_ptr<Screen>> create(int cols, int rows, Callbacks callbacks = {},
                                                size_t scrollback = scrollback_limit);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Feeds output of the program; the callbacks run inside. An error when a
  // callback failed (the chunk was still read whole).
  Status feed(std::string_view bytes);
  // Sizes below 1 are taken as 1.
  Status resize(int cols, int rows);

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  // The title as a program last set it (raw bytes), empty when none.
  const std::string& title() const { return title_; }
  Cursor cursor() const;
  const Modes& modes() const { return modes_; }
  size_t scrollback() const { return scrollback_.size(); }
  // A cell of the screen in view (the alternate screen while it is in use).
  CellView cell(int row, int col) const;

  // The whole contents as text: plain (scrollback and screen, or the
  // alternate screen alone while it is in use), or with VT sequences that
  // show the same screen when replayed into a fresh terminal of this size.
  std::string render(bool vt) const;
  // The last `lines` lines of render(false), without rendering the rest.
  std::string render_plain_tail(size_t lines) const;

 private:
  Screen(int cols, int rows, Callbacks callbacks, size_t scrollback);
  friend struct Bridge;

  Grid& grid() { return modes_.alternate ? alternate_ : primary_; }
  const Grid& grid() const { return modes_.alternate ? alternate_ : primary_; }
  Pen blank_pen() const;

  // The framer (framer.cpp): one step for each state it can be in.
  struct Chunk;
  void pass(std::string_view bytes);
  void pass_string(std::string_view string);
  void write(std::string_view bytes);
  void write_piece(std::string_view bytes);
  bool glyph_at_margin() const;
  std::string with_margin_glyph(std::string_view bytes) const;
  void frame(std::string_view bytes);
  void frame_ground(Chunk& chunk);
  void frame_escape(Chunk& chunk);
  void frame_string(Chunk& chunk);
  void frame_string_escape(Chunk& chunk);
  void read_modes(Chunk& chunk);
  void open_string(Strings kind);
  void string_bytes(std::string_view bytes);
  void string_end(bool string_terminator);
  void osc_end(bool string_terminator);
  void fail(const char* what);

  // libvterm state callbacks, through Bridge.
  void put(const uint32_t* points, int count, int width, int row, int col);
  void scroll(int start_row, int end_row, int start_col, int end_col, int down, int right, bool& done);
  void move(int dst_row0, int dst_row1, int dst_col0, int dst_col1, int src_row0, int src_col0);
  void erase(int start_row, int end_row, int start_col, int end_col);
  void resized(int rows, int cols, int& delta_row);

  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  Callbacks callbacks_;
  int cols_;
  int rows_;
  Grid primary_;
  Grid alternate_;
  Scrollback scrollback_;
  Pen pen_;
  Cursor cursor_;
  Cursor primary_cursor_;  // where the primary screen's cursor was when the alternate one came
  Modes modes_;
  ModeReader mode_reader_;
  std::string title_;

  std::string utf8_held_;  // the start of a character split across chunks

  // libvterm's last write and the text run it ended in, if it did (see
  // Screen::write).
  ParserShadow parser_;
  bool run_open_ = false;
  bool run_glyph_ = false;  // that run has put a glyph
  struct Placed {
    int row = -1;
    int col = -1;
    int width = 0;
  };
  Placed last_put_;  // libvterm's last glyph
  // libvterm repeats (REP) the last glyph it put from text in a loop that
  // steps by its width, which is 0 before the first and for marks alone.
  bool repeat_unsafe_ = true;
  bool aligning_ = false;  // the glyphs being put fill the screen (DECALN)

  enum class Framing : uint8_t { ground, escape, string, string_escape };
  Framing framing_ = Framing::ground;
  std::string escape_;  // held back in Framing::escape: an ESC and the intermediate bytes after it
  Strings strings_ = Strings::osc;  // the kind of string being collected
  std::string string_;
  bool string_dropped_ = false;
  std::string failure_;
};

}  // namespace tillerd::emulator
