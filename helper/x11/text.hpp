// A window's text property (its title) in UTF-8, read by the property's
// type: UTF8_STRING as it is, STRING as Latin-1, COMPOUND_TEXT (ISO 2022,
// what Xt and Motif programs write for a title beyond Latin-1) through
// Xlib's own conversion. Xlib's conversion names the types by atoms it
// interns on a display of its own, so that display is opened at the first
// compound text and kept for the rest of the question.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <string_view>

namespace helper::x11 {

class Texts {
 public:
  // `display` as the helper's connections name it (empty: DISPLAY's);
  // `utf8` the display's UTF8_STRING atom.
  Texts(std::string display, xcb_atom_t utf8);
  ~Texts();
  Texts(const Texts&) = delete;
  Texts& operator=(const Texts&) = delete;

  // The first string of a property of `type` holding `bytes` (format 8), in
  // UTF-8. A type other than the three, or a compound text that cannot be
  // converted, gives the bytes as they are.
  std::string utf8(xcb_atom_t type, std::string_view bytes);

 private:
  struct Xlib;
  std::string display_;
  xcb_atom_t utf8_;
  std::unique_ptr<Xlib> xlib_;
};

}  // namespace helper::x11
