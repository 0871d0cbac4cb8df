#include "emulator/parser_shadow.hpp"

#include <cstring>

namespace tillerd::emulator {

size_t ParserShadow::read(std::string_view bytes) {
  size_t n = bytes.size();
  size_t i = 0;
  // The last ESC leaves the parser in the same place whatever came before
  // it, so only what follows it is stepped through; ordinary output is not.
  // (An ESC inside a control string may end it instead, but what follows
  // moves both to the same place.)
  if (const void* esc = ::memrchr(bytes.data(), 0x1B, n)) {
    i = static_cast<size_t>(static_cast<const char*>(esc) - bytes.data()) + 1;
    state_ = State::escape;
    intermediates_ = false;
  }
  while (i < n && state_ != State::text) step(static_cast<unsigned char>(bytes[i++]));
  if (state_ != State::text) return n;
  // No ESC from here on, so no other byte leaves text: a run begins after
  // the last control.
  size_t run = n;
  while (run > i) {
    auto c = static_cast<unsigned char>(bytes[run - 1]);
    if (c < 0x20 || c == 0x7F) break;
    --run;
  }
  return run;
}

void ParserShadow::step(unsigned char c) {
  if (c == 0x00 || c == 0x7F) return;
  if (c == 0x18 || c == 0x1A) {
    state_ = State::text;
    return;
  }
  if (c == 0x1B) {
    intermediates_ = false;
    state_ = state_ == State::string ? State::string_escape : State::escape;
    return;
  }
  if (c == 0x07 && state_ == State::string) {
    state_ = State::text;
    return;
  }
  if (c < 0x20) return;
  switch (state_) {
    case State::text:
      return;
    case State::string:
      return;
    case State::string_escape:
      if (c == '\\') {
        state_ = State::text;
        return;
      }
      state_ = State::escape;
      [[fallthrough]];
    case State::escape:
      if (c == 'P' || c == ']') {
        state_ = State::string;
      } else if (c == '[') {
        state_ = State::csi_leader;
      } else if (c >= 0x20 && c <= 0x2F) {
        intermediates_ = true;
      } else if ((!intermediates_ && c >= 0x40 && c < 0x60) || (c >= 0x30 && c < 0x7F)) {
        state_ = State::text;
      }
      return;
    case State::csi_leader:
      if (c >= 0x3C && c <= 0x3F) return;
      state_ = State::csi_args;
      [[fallthrough]];
    case State::csi_args:
      if ((c >= '0' && c <= '9') || c == ':' || c == ';') return;
      state_ = State::csi_intermediate;
      [[fallthrough]];
    case State::csi_intermediate:
      if (c >= 0x20 && c <= 0x2F) return;
      state_ = State::text;
      return;
  }
}

}  // namespace tillerd::emulator
