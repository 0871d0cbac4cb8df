// Framing the byte stream: runs of ordinary output go to libvterm, control
// strings are collected whole first (see screen.hpp), and the escape
// sequences libvterm does not report are followed by our mode reader.
//
// The framer is a small state machine that keeps its place across chunks:
// an ESC at the end of a chunk, a control string not yet ended, an escape
// sequence the mode reader is in the middle of, and the start of a UTF-8
// character.
#include <vterm.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "emulator/screen.hpp"
#include "emulator/program_report.hpp"
#include "text.hpp"

namespace tillerd::emulator {

// libvterm reads a UTF-8 character split across two writes as two invalid
// ones, so the end of an unfinished character waits for the next bytes. It
// also carries a lead byte it takes for one (0xF5 and up, say) into the next
// write and loses the replacement character there, so an invalid sequence
// is replaced here: libvterm only ever sees whole, valid characters, and a
// stream reads the same however it is cut.
void Screen::pass(std::string_view bytes) {
  std::string joined;
  if (!utf8_held_.empty()) {
    joined = std::move(utf8_held_);
    utf8_held_.clear();
    joined.append(bytes);
    bytes = joined;
  }
  size_t complete = text::complete_prefix(bytes);
  std::string_view ready = bytes.substr(0, complete);
  if (!text::ascii(ready) && !text::valid_utf8(ready)) {
    std::string replaced = text::lossy(ready);
    vterm_input_write(vt_, replaced.data(), replaced.size());
  } else if (complete > 0) {
    vterm_input_write(vt_, ready.data(), complete);
  }
  utf8_held_.assign(bytes.substr(complete));
}

// Splits the stream into runs for libvterm and whole OSC sequences for us.
namespace {

// The kind of control string an ESC and this byte open, if any.
std::optional<Screen::Strings> string_opened_by(char c) {
  switch (c) {
    case ']': return Screen::Strings::osc;
    case 'P': return Screen::Strings::dcs;
    case '_':  // APC
    case '^':  // PM
    case 'X':  // SOS
      return Screen::Strings::ignored;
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
bool runs_inside_escape(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 && byte != 0x18 && byte != 0x1A && byte != 0x1B;
}

}  // namespace

void Screen::frame(std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
  size_t i = 0;
  size_t run = 0;  // start of the bytes not yet handed to libvterm
  // Reads an escape sequence with the mode reader from `i` on, as far as
  // this chunk goes; what it asks libvterm to read besides goes in right
  // after the sequence.
  auto read_modes = [&] {
    while (i < n && mode_reader_.step(static_cast<unsigned char>(p[i]), modes_, rows_)) ++i;
    if (!mode_reader_.active()) {
      std::string extra = mode_reader_.take_extra();
      bool erase_saved = mode_reader_.take_erase_saved();
      if (!extra.empty() || erase_saved) {
        size_t end = std::min(i + 1, n);
        pass(std::string_view(p + run, end - run));
        pass(extra);
        if (erase_saved) scrollback_.clear();
        run = end;
      }
    }
  };
  auto open = [&](Strings kind) {
    strings_ = kind;
    string_.clear();
    string_dropped_ = false;
    framing_ = Framing::string;
  };
  // A sequence our mode reader was in the middle of goes on here.
  if (mode_reader_.active() && framing_ == Framing::ground) read_modes();
  while (i < n) {
    switch (framing_) {
      case Framing::ground: {
        const void* found = std::memchr(p + i, 0x1B, n - i);
        if (!found) {
          i = n;
          break;
        }
        size_t at = static_cast<size_t>(static_cast<const char*>(found) - p);
        if (at + 1 < n && runs_inside_escape(p[at + 1])) {
          // The controls go first, so what the ESC opens is seen by us as
          // libvterm sees it; the ESC is held as at the end of a chunk.
          pass(std::string_view(p + run, at - run));
          size_t after = at + 1;
          while (after < n && runs_inside_escape(p[after])) ++after;
          pass(std::string_view(p + at + 1, after - at - 1));
          framing_ = Framing::escape;
          i = run = after;
          break;
        }
        if (at + 1 == n) {
          // Whether this ESC opens a control string shows only with the next chunk.
          pass(std::string_view(p + run, at - run));
          run = n;
          framing_ = Framing::escape;
          i = n;
          break;
        }
        if (auto kind = string_opened_by(p[at + 1])) {
          pass(std::string_view(p + run, at - run));
          open(*kind);
          i = run = at + 2;
          break;
        }
        mode_reader_.start();
        i = at + 1;
        read_modes();
        break;
      }
      case Framing::escape: {
        // The ESC held back from the last chunk (or from before the controls
        // that came inside it).
        if (runs_inside_escape(p[i])) {
          pass(std::string_view(p + i, 1));
          run = ++i;
          break;
        }
        if (auto kind = string_opened_by(p[i])) {
          open(*kind);
          run = ++i;
          break;
        }
        pass("\x1b");
        framing_ = Framing::ground;
        mode_reader_.start();
        read_modes();
        break;
      }
      case Framing::string: {
        // Only an OSC also ends at BEL.
        size_t end = i;
        if (strings_ == Strings::osc) {
          while (end < n && p[end] != 0x07 && p[end] != 0x1B) ++end;
        } else if (const void* esc = std::memchr(p + i, 0x1B, n - i)) {
          end = static_cast<size_t>(static_cast<const char*>(esc) - p);
        } else {
          end = n;
        }
        string_bytes(std::string_view(p + i, end - i));
        if (end == n) {
          i = run = n;
          break;
        }
        if (p[end] == 0x07) {
          string_end(false);
          framing_ = Framing::ground;
          i = run = end + 1;
        } else if (end + 1 == n) {
          framing_ = Framing::string_escape;
          i = run = n;
        } else if (p[end + 1] == '\\') {
          string_end(true);
          framing_ = Framing::ground;
          i = run = end + 2;
        } else {
          // An ESC that starts something else ends the string; it is read again.
          string_end(true);
          framing_ = Framing::ground;
          i = run = end;
        }
        break;
      }
      case Framing::string_escape: {
        string_end(true);
        if (p[i] == '\\') {
          framing_ = Framing::ground;
          run = ++i;
        } else {
          framing_ = Framing::escape;
          run = i;
        }
        break;
      }
    }
  }
  if (framing_ == Framing::ground && run < n) pass(std::string_view(p + run, n - run));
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
      pass("\x1bP" + string_ + "\x1b\\");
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
