// The terminal modes a viewer needs to show a screen and to send the right
// keys and mouse reports to it, and the small reader that follows the escape
// sequences that set the ones libvterm does not report.
//
// The reader sees every escape sequence that is not an OSC, one byte at a
// time from its ESC, and keeps its place when a sequence is split across
// chunks. It follows a control sequence (CSI) to where libvterm ends it,
// reading the modes only from the ones it knows.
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
  // libvterm keeps this many parameters of a control sequence and writes
  // past its array for one more.
  static constexpr int libvterm_parameters = 16;

  // What a byte is to the sequence being read: more of it; a parameter past
  // the ones libvterm keeps, which it must not see; or not part of it, the
  // sequence being over (with its last byte, or already before this one).
  enum class Step : uint8_t { more, dropped, over };

  // Starts reading at an ESC.
  void start() {
    state_ = State::escape;
    intermediates_ = 0;
  }
  // Drops the sequence being read, as CAN does.
  void cancel() { state_ = State::idle; }
  bool active() const { return state_ != State::idle; }
  // Reads one byte of the sequence.
  Step step(unsigned char c, Modes& modes, int rows);
  // libvterm applies only the first mode of a DEC mode set or reset with
  // several: the others, one sequence each, for the emulator to read next.
  std::string take_extra() { return std::move(extra_); }
  // libvterm keeps no scrollback and ignores ED 3 ("erase saved lines"):
  // true once when the sequence just read was one.
  bool take_erase_saved() { return std::exchange(erase_saved_, false); }
  // libvterm repeats the last character (REP) in a loop that steps by its
  // width, which can be 0: true once when the sequence just read was one.
  bool take_repeat() { return std::exchange(repeat_, false); }
  // libvterm fills the screen with "E" (DECALN) without making it the
  // character a repeat repeats: true once when the sequence just read did.
  bool take_align() { return std::exchange(align_, false); }
  // Whether a character set that libvterm translates ASCII through (DEC
  // line drawing, UK) is designated as one of G0 to G3, or was at any point
  // since the emulator last wrote to libvterm (which it does after the
  // reader has read as far as it wrote).
  bool translates() const { return translating_ != 0 || translated_; }
  void written() { translated_ = false; }
  // What a reset (RIS) does to the modes we follow. (libvterm has no soft reset.)
  static void reset(Modes& modes);
  // The scrolling region after a resize: the whole screen.
  static void resized(Modes& modes, int rows);

 private:
  // A control sequence's parts, as libvterm reads them: leader bytes, then
  // parameters, then intermediate bytes, then the final byte.
  enum class State : uint8_t { idle, escape, csi_leader, csi_parameters, csi_intermediates };
  Step parameter(unsigned char c);
  void finish(unsigned char final, Modes& modes, int rows);

  State state_ = State::idle;
  int intermediates_ = 0;  // of an escape sequence
  int designating_ = -1;   // the set "(", ")", "*" or "+" names, from G0 on
  unsigned char intermediate_ = 0;  // the first one
  uint8_t translating_ = 0;  // one bit for each set that translates
  bool translated_ = false;
  bool known_ = false;     // a sequence whose modes are read here, so far
  bool private_ = false;   // with the leader "?"
  bool plain_ = false;     // with no leader and no intermediate bytes
  int separators_ = 0;     // ";" and ":" that libvterm has read
  bool dropping_ = false;  // the parameters past the ones libvterm keeps
  int count_ = 0;
  bool missing_[8] = {};
  int args_[8] = {};
  std::string extra_;
  bool erase_saved_ = false;
  bool repeat_ = false;
  bool align_ = false;
};

}  // namespace tillerd::emulator
