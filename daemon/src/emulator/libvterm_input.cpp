// What libvterm reads, and in which writes. libvterm keeps state between
// writes that a stream cut elsewhere would not leave it in, so everything it
// reads goes through here and is handed over so that it reads the same
// however the stream was cut: whole valid characters only, ASCII after other
// characters in a write of its own while a character set translates it, and
// a combining mark that a cut parted from its glyph at the right margin
// joined to it again.
#include <fmt/format.h>
#include <vterm.h>

#include <cstring>
#include <string>

#include "emulator/screen.hpp"
#include "emulator/utf8.hpp"
#include "text.hpp"

namespace tillerd::emulator {
namespace {

// libvterm takes a C1 control written in UTF-8 (U+0080 to U+009F) for a
// character of width -1: it steps the cursor back, and repeating it (REP)
// never ends. It is shown as an invalid sequence is.
bool has_c1(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (const void* found = std::memchr(p, 0xC2, static_cast<size_t>(end - p))) {
    p = static_cast<const char*>(found) + 1;
    if (p < end && static_cast<unsigned char>(*p) < 0xA0) return true;
  }
  return false;
}

// `text` is valid UTF-8.
std::string without_c1(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// libvterm reads a UTF-8 character split across two writes as two invalid
// ones, so the end of an unfinished character waits for the next bytes. It
// also carries a lead byte it takes for one (0xF5 and up, say) into the next
// write and loses the replacement character there, so an invalid sequence
// is replaced here: libvterm only ever sees whole, valid characters.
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
  if (text::ascii(ready)) {
    write(ready);
  } else if (!text::valid_utf8(ready)) {
    write(without_c1(text::lossy(ready)));
  } else if (has_c1(ready)) {
    write(without_c1(ready));
  } else {
    write(ready);
  }
  utf8_held_.assign(bytes.substr(complete));
}

// libvterm reads a control string split across two writes as if its last
// piece were all of it: one goes in one write, as it is. What is held of a
// character before it can no longer be finished, and is replaced.
void Screen::pass_string(std::string_view string) {
  if (!utf8_held_.empty()) {
    write(text::lossy(utf8_held_));
    utf8_held_.clear();
  }
  write_piece(string);
}

// libvterm picks the decoder for a run of text by the run's first byte: it
// reads ASCII that follows a character from 0x80 on as UTF-8, past the
// character set that should translate it, and a character set's decoder
// stops at the first byte from 0x80 on, which starts a run of its own. While
// a character set may translate, ASCII and the rest go in writes of their
// own, so that they read the same wherever the stream was cut.
void Screen::write(std::string_view bytes) {
  if (mode_reader_.translates()) {
    auto ascii = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
    size_t from = 0;
    for (size_t i = 1; i < bytes.size(); ++i) {
      auto before = static_cast<unsigned char>(bytes[i - 1]);
      auto c = static_cast<unsigned char>(bytes[i]);
      if ((ascii(c) && before >= 0x80) || (c >= 0x80 && ascii(before))) {
        write_piece(bytes.substr(from, i - from));
        from = i;
      }
    }
    bytes.remove_prefix(from);
  }
  write_piece(bytes);
  mode_reader_.written();
}

// libvterm joins a combining mark to the glyph before it when both come in
// one write, and otherwise only when the cursor stands just past that glyph.
// At the right margin it stands on the glyph instead, and a mark that a cut
// put at the start of the next write would go alone to the next line. So the
// text run that ends a write goes to libvterm on its own, to see whether it
// put a glyph; and when the next write may start with a mark, the glyph is
// written again in front of it, from its own column, for libvterm to read
// both as one run.
void Screen::write_piece(std::string_view bytes) {
  if (bytes.empty()) return;
  std::string again;
  if (glyph_at_margin() && static_cast<unsigned char>(bytes[0]) >= 0x80) {
    again = with_margin_glyph(bytes);
    bytes = again;
  }
  size_t run = parser_.read(bytes);
  if (run == bytes.size()) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    run_open_ = false;
    run_glyph_ = false;
    return;
  }
  bool glyph = run == 0 && run_open_ && run_glyph_;
  if (run > 0) vterm_input_write(vt_, bytes.data(), run);
  Placed before = last_put_;
  last_put_ = Placed{};
  vterm_input_write(vt_, bytes.data() + run, bytes.size() - run);
  if (last_put_.row < 0) {
    last_put_ = before;
  } else {
    glyph = true;
  }
  run_open_ = true;
  run_glyph_ = glyph;
}

// The cursor stays on a glyph at the right margin, and on one of width 0
// (marks that began a run), which libvterm joins more marks to itself. A
// glyph too wide for its line would wrap again, so it is left as it is.
bool Screen::glyph_at_margin() const {
  return run_open_ && run_glyph_ && cursor_.row == last_put_.row && cursor_.col == last_put_.col &&
         last_put_.width >= 1 && last_put_.row >= 0 && last_put_.row < rows_ && last_put_.col >= 0 &&
         last_put_.col + last_put_.width <= cols_;
}

// Nothing came between the glyph and these bytes but a cut: the pen, the
// character sets and the modes are as they were when it was put.
std::string Screen::with_margin_glyph(std::string_view bytes) const {
  std::string again = fmt::format("\x1b[{}G", last_put_.col + 1);
  const Row& row = grid().row(last_put_.row);
  for (char32_t c : row.points(row.cells[static_cast<size_t>(last_put_.col)])) append_utf8(again, c);
  again.append(bytes);
  return again;
}

}  // namespace tillerd::emulator
