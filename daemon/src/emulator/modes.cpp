#include "emulator/modes.hpp"

namespace tillerd::emulator {

void ModeReader::reset(Modes& modes) {
  modes.cursor_keys = false;
  modes.keypad = false;
  modes.origin = false;
  modes.autowrap = true;
  modes.focus = false;
  modes.bracketed_paste = false;
  modes.mouse_encoding = 0;
  modes.region_top = 0;
  modes.region_bottom = -1;
}

void ModeReader::resized(Modes& modes, int) {
  modes.region_top = 0;
  modes.region_bottom = -1;
}

ModeReader::Step ModeReader::step(unsigned char c, Modes& modes, int rows) {
  switch (state_) {
    case State::idle:
      return Step::over;
    case State::escape:
      if (c >= 0x20 && c <= 0x2F) {
        designating_ = intermediates_ == 0 && c >= '(' && c <= '+' ? c - '(' : -1;
        if (intermediates_ == 0) intermediate_ = c;
        ++intermediates_;
        return Step::more;
      }
      state_ = State::idle;
      if (intermediates_ > 0 && c != '[') {
        // libvterm designates a character set only with one intermediate
        // byte, and keeps it when it does not know the final one.
        if (intermediates_ == 1 && designating_ >= 0) {
          auto bit = static_cast<uint8_t>(1u << designating_);
          if (c == '0' || c == 'A') {
            translating_ |= bit;
            translated_ = true;
          }
          if (c == 'B') translating_ &= static_cast<uint8_t>(~bit);
        }
        if (intermediates_ == 1 && intermediate_ == '#' && c == '8') align_ = true;
        return Step::over;
      }
      if (c == '[') {
        state_ = State::csi_leader;
        known_ = true;
        private_ = false;
        plain_ = true;
        dropping_ = false;
        separators_ = 0;
        count_ = 0;
        args_[0] = 0;
        missing_[0] = true;
        return Step::more;
      }
      if (c == '=') modes.keypad = true;
      if (c == '>') modes.keypad = false;
      if (c == 'c') {
        reset(modes);
        translating_ = 0;
      }
      return Step::over;
    default:
      break;
  }
  // ESC starts another sequence, CAN and SUB cancel this one; the other C0
  // controls are carried out inside it, and NUL and DEL dropped.
  if (c == 0x1B || c == 0x18 || c == 0x1A) {
    state_ = State::idle;
    return Step::over;
  }
  if (c < 0x20 || c == 0x7F) return Step::more;
  if (state_ == State::csi_leader) {
    if (c >= 0x3C && c <= 0x3F) {
      plain_ = false;
      if (c == '?' && !private_) {
        private_ = true;
      } else {
        known_ = false;
      }
      return Step::more;
    }
    state_ = State::csi_parameters;
  }
  if (state_ == State::csi_parameters) {
    if ((c >= '0' && c <= '9') || c == ';' || c == ':') return parameter(c);
    state_ = State::csi_intermediates;
  }
  if (c >= 0x20 && c <= 0x2F) {
    known_ = false;
    plain_ = false;
    return Step::more;
  }
  // A final byte, or one that ends the sequence as not one libvterm knows.
  if (c >= 0x40 && c <= 0x7E && known_) finish(c, modes, rows);
  if (c == 'b' && plain_) repeat_ = true;
  state_ = State::idle;
  return Step::over;
}

// libvterm writes each parameter into an array of its own size, and one
// more would land past its end: that one, and every parameter byte after it,
// is dropped.
ModeReader::Step ModeReader::parameter(unsigned char c) {
  bool separator = c == ';' || c == ':';
  if (dropping_ || (separator && separators_ == libvterm_parameters - 1)) {
    dropping_ = true;
    known_ = false;
    return Step::dropped;
  }
  if (separator) {
    ++separators_;
    if (c == ':' || count_ + 1 >= 8) {
      known_ = false;
    } else {
      ++count_;
      args_[count_] = 0;
      missing_[count_] = true;
    }
    return Step::more;
  }
  if (known_) {
    if (args_[count_] < 100000) args_[count_] = args_[count_] * 10 + (c - '0');
    missing_[count_] = false;
  }
  return Step::more;
}

void ModeReader::finish(unsigned char final, Modes& modes, int rows) {
  int count = count_ + 1;
  if (private_ && (final == 'h' || final == 'l')) {
    bool on = final == 'h';
    for (int i = 0; i < count; ++i) {
      if (missing_[i]) continue;
      if (i > 0) extra_ += "\x1b[?" + std::to_string(args_[i]) + static_cast<char>(final);
      switch (args_[i]) {
        case 1: modes.cursor_keys = on; break;
        case 6: modes.origin = on; break;
        case 7: modes.autowrap = on; break;
        case 1004: modes.focus = on; break;
        case 1005:
        case 1006:
        case 1015: modes.mouse_encoding = on ? args_[i] : 0; break;
        case 2004: modes.bracketed_paste = on; break;
        default: break;
      }
    }
    return;
  }
  if (!private_ && final == 'J' && count == 1 && !missing_[0] && args_[0] == 3) {
    erase_saved_ = true;
    return;
  }
  if (!private_ && final == 'r') {
    // As libvterm reads DECSTBM: rows are 1-based, a missing bottom is the last row.
    int top = missing_[0] || args_[0] == 0 ? 0 : args_[0] - 1;
    int bottom = count < 2 || missing_[1] ? -1 : args_[1];
    if (top > rows) top = rows;
    if (top == 0 && bottom == rows) {
      bottom = -1;
    } else if (bottom > rows) {
      bottom = rows;
    }
    int end = bottom < 0 ? rows : bottom;
    if (end <= top) {
      top = 0;
      bottom = -1;
    }
    modes.region_top = top;
    modes.region_bottom = bottom;
  }
}

}  // namespace tillerd::emulator
