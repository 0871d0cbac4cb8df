// Rendering the emulator's contents as plain text or as VT sequences.
//
// Every line, from the scrollback or the screen, goes through the compact
// Line form, so both render alike. The VT form is made for a fresh terminal
// of the same size: the primary screen's lines are printed one per row so
// that the older ones scroll into its scrollback, then the alternate screen
// (when in use), the scrolling region, the cursor, the modes and the pen.
#include <fmt/format.h>

#include "emulator/screen.hpp"
#include "emulator/utf8.hpp"

namespace tillerd::emulator {
namespace {

void color(std::string& out, const Color& c, bool background) {
  int base = background ? 40 : 30;
  if (c.kind == Color::indexed) {
    if (c.a < 8) {
      fmt::format_to(std::back_inserter(out), ";{}", base + c.a);
    } else if (c.a < 16) {
      fmt::format_to(std::back_inserter(out), ";{}", base + 60 + c.a - 8);
    } else {
      fmt::format_to(std::back_inserter(out), ";{};5;{}", base + 8, c.a);
    }
  } else if (c.kind == Color::rgb) {
    fmt::format_to(std::back_inserter(out), ";{};2;{};{};{}", base + 8, c.a, c.b, c.c);
  }
}

void sgr(std::string& out, const Pen& pen) {
  out += "\x1b[0";
  if (pen.flags & Pen::bold) out += ";1";
  if (pen.flags & Pen::italic) out += ";3";
  if (pen.underline == 1) out += ";4";
  if (pen.underline == 2) out += ";21";
  if (pen.underline == 3) out += ";4:3";
  if (pen.flags & Pen::blink) out += ";5";
  if (pen.flags & Pen::reverse) out += ";7";
  if (pen.flags & Pen::strike) out += ";9";
  if (pen.font) fmt::format_to(std::back_inserter(out), ";{}", 10 + pen.font);
  color(out, pen.fg, false);
  color(out, pen.bg, true);
  out += 'm';
}

std::string_view plain(const Line& line) {
  std::string_view text = line.text;
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

void vt_line(std::string& out, const Line& line) {
  if (!line.extra || line.extra->pens.empty()) {
    out += line.text;
    return;
  }
  const auto& pens = line.extra->pens;
  size_t at = 0;
  Pen pen;
  for (const auto& [offset, next] : pens) {
    out.append(line.text, at, offset - at);
    at = offset;
    sgr(out, next);
    pen = next;
  }
  out.append(line.text, at, std::string::npos);
  // A line feed after a coloured pen would paint the new line with it.
  if (!pen.plain()) out += "\x1b[0m";
}

void set_mode(std::string& out, int mode, bool on) { fmt::format_to(std::back_inserter(out), "\x1b[?{}{}", mode, on ? 'h' : 'l'); }

}  // namespace

std::string Screen::render(bool vt) const {
  std::string out;
  if (!vt) {
    bool first = true;
    auto add = [&](const Line& line) {
      if (!first) out += '\n';
      first = false;
      out += plain(line);
    };
    if (!modes_.alternate) {
      for (size_t i = 0; i < scrollback_.size(); ++i) add(scrollback_[i]);
    }
    for (int r = 0; r < rows_; ++r) add(Line::of(grid().row(r)));
    return out;
  }

  for (size_t i = 0; i < scrollback_.size(); ++i) {
    vt_line(out, scrollback_[i]);
    out += "\r\n";
  }
  for (int r = 0; r < rows_; ++r) {
    if (r > 0) out += "\r\n";
    vt_line(out, Line::of(primary_.row(r)));
  }
  if (modes_.alternate) {
    fmt::format_to(std::back_inserter(out), "\x1b[{};{}H\x1b[?1049h", primary_cursor_.row + 1, primary_cursor_.col + 1);
    for (int r = 0; r < rows_; ++r) {
      Line line = Line::of(alternate_.row(r));
      if (line.text.empty()) continue;
      fmt::format_to(std::back_inserter(out), "\x1b[{};1H", r + 1);
      vt_line(out, line);
    }
  }
  const Modes& m = modes_;
  int top = m.region_top;
  if (top != 0 || m.region_bottom != -1) {
    fmt::format_to(std::back_inserter(out), "\x1b[{};{}r", top + 1, m.region_bottom < 0 ? rows_ : m.region_bottom);
  }
  if (m.origin) set_mode(out, 6, true);
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", cursor_.row - (m.origin ? top : 0) + 1, cursor_.col + 1);
  if (m.cursor_keys) set_mode(out, 1, true);
  if (m.keypad) out += "\x1b=";
  if (!m.autowrap) set_mode(out, 7, false);
  if (m.reverse) set_mode(out, 5, true);
  if (m.mouse >= 1 && m.mouse <= 3) set_mode(out, m.mouse == 1 ? 1000 : m.mouse == 2 ? 1002 : 1003, true);
  if (m.mouse_encoding) set_mode(out, m.mouse_encoding, true);
  if (m.focus) set_mode(out, 1004, true);
  if (m.bracketed_paste) set_mode(out, 2004, true);
  if (m.cursor_shape != 1 || !m.cursor_blink) {
    int shape = m.cursor_shape >= 1 && m.cursor_shape <= 3 ? m.cursor_shape : 1;
    fmt::format_to(std::back_inserter(out), "\x1b[{} q", shape * 2 - (m.cursor_blink ? 1 : 0));
  }
  if (!m.cursor_visible) set_mode(out, 25, false);
  if (!pen_.plain()) sgr(out, pen_);
  return out;
}

std::string Screen::render_plain_tail(size_t lines) const {
  size_t screen = static_cast<size_t>(rows_);
  size_t back = modes_.alternate ? 0 : scrollback_.size();
  size_t total = back + screen;
  size_t first = lines < total ? total - lines : 0;
  std::string out;
  for (size_t i = first; i < total; ++i) {
    if (i > first) out += '\n';
    if (i < back) {
      out += plain(scrollback_[i]);
    } else {
      out += plain(Line::of(grid().row(static_cast<int>(i - back))));
    }
  }
  return out;
}

}  // namespace tillerd::emulator
