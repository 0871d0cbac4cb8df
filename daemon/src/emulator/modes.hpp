// The terminal modes a viewer needs to show a screen and to send the right
// keys and mouse reports to it, and the small reader that follows the escape
// sequences that set the ones libvterm does not report.
//
// The reader sees every escape sequence that is not an OSC, one byte at a
// time from its ESC, and keeps its place when a sequence is split across
// chunks; it gives up on anything it does not follow.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tillerd::emulator {

struct Modes {
  // Reported by libvterm.
  bool cursor_visible = true;
  bool cursor_blink = true;
  int cursor_shape = 1;  // 1 block, 2 underline, 3 bar
  bool reverse = false;  // the whole screen in reverse video
  bool alternate = false;
  int mouse = 0;  // 0 none, 1 clicks (1000), 2 drags (1002), 3 all motion (1003)
  // Followed by our own reader.
  bool cursor_keys = false;  // application cursor keys (DECCKM)
  bool keypad = false;       // application keypad (DECKPAM)
  bool origin = false;       // DECOM
  bool autowrap = true;      // DECAWM
  bool focus = false;        // focus reports (1004)
  bool bracketed_paste = false;
  int mouse_encoding = 0;    // 0 default, 1005, 1006 or 1015
  int region_top = 0;        // scrolling region, rows [top, bottom); bottom -1: the last row
  int region_bottom = -1;

  bool operator==(const Modes&) const = default;
};

class ModeReader {
 public:
  // Starts reading at an ESC.
  void start() { state_ = State::escape; }
  bool active() const { return state_ != State::idle; }
  // Reads one byte of the sequence; false once the sequence is over.
  bool step(unsigned char c, Modes& modes, int rows);
  // libvterm applies only the first mode of a DEC mode set or reset with
  // several: the others, one sequence each, for the emulator to read next.
  std::string take_extra() { return std::move(extra_); }
  // libvterm keeps no scrollback and ignores ED 3 ("erase saved lines"):
  // true once when the sequence just read was one.
  bool take_erase_saved() { return std::exchange(erase_saved_, false); }
  // What a reset (RIS) does to the modes we follow. (libvterm has no soft reset.)
  static void reset(Modes& modes);
  // The scrolling region after a resize: the whole screen.
  static void resized(Modes& modes, int rows);

 private:
  enum class State : uint8_t { idle, escape, csi, csi_private };
  void finish(unsigned char final, Modes& modes, int rows);

  State state_ = State::idle;
  int count_ = 0;
  bool missing_[8] = {};
  int args_[8] = {};
  std::string extra_;
  bool erase_saved_ = false;
};

}  // namespace tillerd::emulator
