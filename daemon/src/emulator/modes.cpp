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

bool ModeReader::step(unsigned char c, Modes& modes, int rows) {
  switch (state_) {
    case State::idle:
      return false;
    case State::escape:
      if (c == '[') {
        state_ = State::csi;
        count_ = 0;
        args_[0] = 0;
        missing_[0] = true;
        return true;
      }
      if (c == '=') modes.keypad = true;
      if (c == '>') modes.keypad = false;
      if (c == 'c') reset(modes);
      break;
    case State::csi:
    case State::csi_private:
      if (c == '?' && state_ == State::csi && count_ == 0 && missing_[0]) {
        state_ = State::csi_private;
        return true;
      }
      if (c >= '0' && c <= '9') {
        if (args_[count_] < 100000) args_[count_] = args_[count_] * 10 + (c - '0');
        missing_[count_] = false;
        return true;
      }
      if (c == ';') {
        if (count_ + 1 >= 8) break;
        ++count_;
        args_[count_] = 0;
        missing_[count_] = true;
        return true;
      }
      if (c >= 0x40 && c <= 0x7E) finish(c, modes, rows);
      break;
  }
  state_ = State::idle;
  return false;
}

void ModeReader::finish(unsigned char final, Modes& modes, int rows) {
  int count = count_ + 1;
  if (state_ == State::csi_private && (final == 'h' || final == 'l')) {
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
  if (state_ == State::csi && final == 'J' && count == 1 && !missing_[0] && args_[0] == 3) {
    erase_saved_ = true;
    return;
  }
  if (state_ == State::csi && final == 'r') {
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
