// Where libvterm's parser stands after the bytes it was given, followed as
// far as telling where a text run begins: libvterm reads text in runs that
// end at a control, an escape sequence or a control string, and a run that
// goes on into the next write reads differently from one that starts anew
// (see Screen::write).
//
// The states and their changes are libvterm's own (its parser.c): ESC
// starts a sequence wherever it comes, CAN and SUB cancel one, other C0
// controls are carried out without ending one, and an ESC followed by a byte
// it does not know stays open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tillerd::emulator {

class ParserShadow {
 public:
  // Follows `bytes` and answers where the text run they end in begins in
  // them; bytes.size() when they end in something else. 0 means the run may
  // have begun before them: no byte of theirs ended one.
  size_t read(std::string_view bytes);
  // Outside every sequence.
  bool in_text() const { return state_ == State::text; }

 private:
  enum class State : uint8_t { text, escape, csi_leader, csi_args, csi_intermediate, string, string_escape };
  void step(unsigned char c);

  State state_ = State::text;
  bool intermediates_ = false;  // in an escape sequence
};

}  // namespace tillerd::emulator
