// Framing the byte stream: runs of ordinary output go to libvterm, control
// strings are collected whole first (see screen.hpp), and the escape
// sequences libvterm does not report are followed by our mode reader.
//
// The framer is a small state machine that keeps its place across chunks:
// an ESC at the end of a chunk, a control string not yet ended, and an
// escape sequence the mode reader is in the middle of. What it hands on goes
// to libvterm through Screen::pass (libvterm_input.cpp).
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "emulator/screen.hpp"
#include "emulator/program_report.hpp"

namespace tillerd::emulator {

// Splits the stream into runs for libvterm and whole OSC sequences for us.
namespace {

// The kind of control string an ESC and this byte open, if any. libvterm
// opens a DCS or OSC whatever intermediate bytes came between; APC, PM and
// SOS, which it does not know, only right after the ESC.
std::optional<Screen::Strings> string_opened_by(char c, bool intermediates) {
  switch (c) {
    case ']': return Screen::Strings::osc;
    case 'P': return Screen::Strings::dcs;
    case '_':  // APC
    case '^':  // PM
    case 'X':  // SOS
      if (!intermediates) return Screen::Strings::ignored;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// libvterm answers a status request (DECRQSS, DCS "$q") it does not know with
// a format string that reads a missing argument and crashes; it knows the
// graphic rendition, the margins and the cursor's shape and protection. Any
// other DCS is safe to pass.
bool decrqss_libvterm_answers(std::string_view dcs) {
  if (!dcs.starts_with("$q")) return true;
  std::string_view request = dcs.substr(2);
  return request == "m" || request == "r" || request == "s" || request == " q" || request == "\"q";
}

// A C0 control that libvterm carries out in the middle of an escape sequence
// and then goes on with the sequence, as terminals do: ESC, a line feed and
// "P" open a control string like ESC "P". CAN and SUB cancel the sequence and
// ESC starts a new one, so those are not among them.
bool runs_inside_escape(unsigned char c) { return c < 0x20 && c != 0x18 && c != 0x1A && c != 0x1B; }

// DEL and the bytes from 0x80 on, which libvterm drops in the middle of an
// escape sequence and goes on with it.
bool dropped_inside_escape(unsigned char c) { return c >= 0x7F; }

bool intermediate(unsigned char c) { return c >= 0x20 && c <= 0x2F; }

// libvterm keeps this many of an escape's intermediate bytes, and the ESC.
constexpr size_t escape_kept = 16;

}  // namespace

// A chunk being framed: its bytes, the next one to read, and the start of
// those not yet handed to libvterm (ordinary output goes in runs, as long as
// it can be).
struct Screen::Chunk {
  const char* p;
  size_t n;
  size_t i = 0;
  size_t run = 0;

  std::string_view bytes(size_t start, size_t end) const { return {p + start, end - start}; }
};

void Screen::frame(std::string_view data) {
  Chunk chunk{data.data(), data.size()};
  // A sequence our mode reader was in the middle of goes on here.
  if (mode_reader_.active() && framing_ == Framing::ground) read_modes(chunk);
  while (chunk.i < chunk.n) {
    switch (framing_) {
      case Framing::ground: frame_ground(chunk); break;
      case Framing::escape: frame_escape(chunk); break;
      case Framing::string: frame_string(chunk); break;
      case Framing::string_escape: frame_string_escape(chunk); break;
    }
  }
  if (framing_ == Framing::ground && chunk.run < chunk.n) pass(chunk.bytes(chunk.run, chunk.n));
}

// Ordinary output runs on to the next ESC, which either opens a control
// string (collected here), or starts an escape sequence (read by the mode
// reader and left in the run for libvterm).
void Screen::frame_ground(Chunk& c) {
  const void* found = std::memchr(c.p + c.i, 0x1B, c.n - c.i);
  if (!found) {
    c.i = c.n;
    return;
  }
  size_t at = static_cast<size_t>(static_cast<const char*>(found) - c.p);
  size_t next = at + 1;
  while (next < c.n && intermediate(static_cast<unsigned char>(c.p[next]))) ++next;
  auto byte = static_cast<unsigned char>(c.p[next < c.n ? next : at]);
  if (next == c.n || runs_inside_escape(byte) || dropped_inside_escape(byte)) {
    // What the ESC begins shows only with the next chunk, or past bytes
    // libvterm carries out or drops inside it: the ESC waits, with its
    // intermediate bytes, and what comes before it goes first, so that what
    // it opens is seen by us as libvterm sees it.
    pass(c.bytes(c.run, at));
    escape_.assign(c.p + at, std::min(next - at, escape_kept));
    framing_ = Framing::escape;
    c.i = c.run = next;
    return;
  }
  if (auto kind = string_opened_by(c.p[next], next > at + 1)) {
    pass(c.bytes(c.run, at));
    open_string(*kind);
    c.i = c.run = next + 1;
    return;
  }
  mode_reader_.start();
  c.i = at + 1;
  read_modes(c);
}

// The ESC (and intermediate bytes) held back, which libvterm has not seen
// yet.
void Screen::frame_escape(Chunk& c) {
  auto byte = static_cast<unsigned char>(c.p[c.i]);
  if (runs_inside_escape(byte)) {
    size_t end = c.i + 1;
    while (end < c.n && runs_inside_escape(static_cast<unsigned char>(c.p[end]))) ++end;
    pass(c.bytes(c.i, end));
    c.i = c.run = end;
    return;
  }
  if (dropped_inside_escape(byte)) {
    c.run = ++c.i;
    return;
  }
  bool intermediates = escape_.size() > 1;
  if (intermediate(byte)) {
    if (escape_.size() < escape_kept) escape_ += static_cast<char>(byte);
    c.run = ++c.i;
    return;
  }
  if (auto kind = string_opened_by(static_cast<char>(byte), intermediates)) {
    open_string(*kind);
    c.run = ++c.i;
    return;
  }
  pass(escape_);
  framing_ = Framing::ground;
  mode_reader_.start();
  for (size_t k = 1; k < escape_.size(); ++k) (void)mode_reader_.step(escape_[k], modes_, rows_);
  read_modes(c);
}

// Inside a control string, up to its end: ST (ESC "\\"), BEL for an OSC, or
// an ESC that starts something else.
void Screen::frame_string(Chunk& c) {
  size_t end = c.i;
  if (strings_ == Strings::osc) {
    while (end < c.n && c.p[end] != 0x07 && c.p[end] != 0x1B) ++end;
  } else if (const void* esc = std::memchr(c.p + c.i, 0x1B, c.n - c.i)) {
    end = static_cast<size_t>(static_cast<const char*>(esc) - c.p);
  } else {
    end = c.n;
  }
  string_bytes(c.bytes(c.i, end));
  if (end == c.n) {
    c.i = c.run = c.n;
    return;
  }
  if (c.p[end] == 0x07) {
    string_end(false);
    framing_ = Framing::ground;
    c.i = c.run = end + 1;
  } else if (end + 1 == c.n) {
    framing_ = Framing::string_escape;
    c.i = c.run = c.n;
  } else if (c.p[end + 1] == '\\') {
    string_end(true);
    framing_ = Framing::ground;
    c.i = c.run = end + 2;
  } else {
    // An ESC that starts something else ends the string; it is read again.
    string_end(true);
    framing_ = Framing::ground;
    c.i = c.run = end;
  }
}

// A string's ESC at the end of the last chunk: the string ends either way,
// and the ESC was its terminator only if a backslash follows.
void Screen::frame_string_escape(Chunk& c) {
  string_end(true);
  if (c.p[c.i] == '\\') {
    framing_ = Framing::ground;
    c.run = ++c.i;
  } else {
    escape_.assign("\x1b");
    framing_ = Framing::escape;
    c.run = c.i;
  }
}

// Reads an escape sequence with the mode reader from the chunk's next byte
// on, as far as the chunk goes; what it asks libvterm to read besides goes
// in right after the sequence.
void Screen::read_modes(Chunk& c) {
  for (; c.i < c.n; ++c.i) {
    auto step = mode_reader_.step(static_cast<unsigned char>(c.p[c.i]), modes_, rows_);
    if (step == ModeReader::Step::over) break;
    if (step == ModeReader::Step::dropped) {
      pass(c.bytes(c.run, c.i));
      c.run = c.i + 1;
    }
  }
  if (mode_reader_.active()) return;
  if (mode_reader_.take_repeat()) {
    // What comes before goes first, so the glyph to repeat is put. A repeat
    // that would never end is ended by CAN instead of its final byte, and
    // nothing is repeated.
    pass(c.bytes(c.run, c.i));
    c.run = c.i;
    if (repeat_unsafe_) {
      write("\x18");
      c.run = c.i + 1;
    }
    return;
  }
  bool align = mode_reader_.take_align();
  std::string extra = mode_reader_.take_extra();
  bool erase_saved = mode_reader_.take_erase_saved();
  if (extra.empty() && !erase_saved && !align) return;
  size_t end = std::min(c.i + 1, c.n);
  aligning_ = align;
  pass(c.bytes(c.run, end));
  aligning_ = false;
  pass(extra);
  if (erase_saved) scrollback_.clear();
  c.run = end;
}

// libvterm never sees the string (or sees it only once it has ended, in one
// piece), but the ESC that opens it ends whatever sequence libvterm was
// reading; a CAN ends it the same way and does nothing else.
void Screen::open_string(Strings kind) {
  if (!parser_.in_text()) write("\x18");
  strings_ = kind;
  string_.clear();
  string_dropped_ = false;
  framing_ = Framing::string;
}

void Screen::string_bytes(std::string_view bytes) {
  if (string_dropped_ || strings_ == Strings::ignored) return;
  if (string_.size() + bytes.size() > string_limit) {
    string_dropped_ = true;
    string_.clear();
    string_.shrink_to_fit();
    return;
  }
  string_.append(bytes);
}

void Screen::string_end(bool string_terminator) {
  if (!string_dropped_ && strings_ == Strings::osc) osc_end(string_terminator);
  if (!string_dropped_ && strings_ == Strings::dcs) {
    // libvterm reads a whole DCS (such as a DECRQSS query) correctly; one
    // with control characters inside it would not end where we ended it.
    bool plain = std::none_of(string_.begin(), string_.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (plain && decrqss_libvterm_answers(string_)) {
      pass_string("\x1bP" + string_ + "\x1b\\");
    } else if (plain && callbacks_.write_back) {
      // The answer to a status request nobody here knows.
      callbacks_.write_back("\x1bP0$r\x1b\\");
    }
  }
  if (string_.capacity() > 4096) {
    string_.clear();
    string_.shrink_to_fit();
  }
}

void Screen::osc_end(bool string_terminator) {
  std::string_view osc = string_;
  auto semicolon = osc.find(';');
  if (semicolon == std::string_view::npos) return;
  std::string_view number = osc.substr(0, semicolon);
  std::string_view payload = osc.substr(semicolon + 1);
  try {
    if (number == "0" || number == "2") {
      title_.assign(payload);
      if (callbacks_.title) callbacks_.title(title_);
    } else if (number == "7501") {
      if (!callbacks_.status) return;
      auto reading = emulator::read_program_report(payload);
      if (std::holds_alternative<emulator::ProgramQuery>(reading)) {
        if (callbacks_.write_back) callbacks_.write_back(emulator::program_query_answer(string_terminator));
      } else if (auto* report = std::get_if<emulator::ProgramReport>(&reading)) {
        callbacks_.status(*report);
      }
    }
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
}

}  // namespace tillerd::emulator
