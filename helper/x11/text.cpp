#include "x11/text.hpp"

#include <mutex>
#include <optional>

// Xlib's names (Display, Status, None, Bool …) stay in this file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace helper::x11 {

namespace {

std::string from_latin1(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (char byte : bytes) {
    auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      text += char(c);
    } else {
      text += char(0xc0 | (c >> 6));
      text += char(0x80 | (c & 0x3f));
    }
  }
  return text;
}

// Xlib ends the process when a display it uses breaks, or when a request
// fails, unless its handlers return. A title is not worth the helper: its
// handlers return, and a broken display only fails the conversion. Nothing
// else in server mode uses Xlib, and they are set before its first display
// is opened.
int carry_on(::Display*, XErrorEvent*) { return 0; }
int carry_on_broken(::Display*) { return 0; }

void handle_errors_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(carry_on);
    XSetIOErrorHandler(carry_on_broken);
  });
}

}  // namespace

// The conversion needs a display only to intern the names of the types;
// it does not depend on the process's locale: under "C", which the helper
// keeps, it gives the same UTF-8 as under a UTF-8 locale, so the
// process-wide locale is left alone. Each question has its own display,
// used by its one thread; what Xlib shares between displays (its locale
// data) it locks itself, as its threads are initialised when it loads.
struct Texts::Xlib {
  ::Display* display = nullptr;
  bool broken = false;

  explicit Xlib(const std::string& name) {
    handle_errors_once();
    display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) {
      broken = true;
      return;
    }
    XSetIOErrorExitHandler(
        display, [](::Display*, void* self) { static_cast<Xlib*>(self)->broken = true; }, this);
  }
  ~Xlib() {
    if (display) XCloseDisplay(display);
  }
  Xlib(const Xlib&) = delete;
  Xlib& operator=(const Xlib&) = delete;

  std::optional<std::string> convert(xcb_atom_t type, const std::string& bytes) {
    if (broken) return std::nullopt;
    XTextProperty property{reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), type, 8,
                           static_cast<unsigned long>(bytes.size())};
    char** list = nullptr;
    int count = 0;
    int result = Xutf8TextPropertyToTextList(display, &property, &list, &count);
    std::optional<std::string> text;
    // A positive result counts characters it had no UTF-8 for and put its
    // default text in place of; the rest is still right.
    if (result >= 0 && !broken) text = count > 0 && list ? list[0] : "";
    if (list) XFreeStringList(list);
    return text;
  }
};

Texts::Texts(std::string display, xcb_atom_t utf8) : display_(std::move(display)), utf8_(utf8) {}

Texts::~Texts() = default;

std::string Texts::utf8(xcb_atom_t type, std::string_view bytes) {
  // The first string ends at a NUL; some clients pad a title with them.
  std::string first(bytes.substr(0, bytes.find('\0')));
  if (type == utf8_) return first;
  if (type == XCB_ATOM_STRING) return from_latin1(first);
  if (!xlib_) xlib_ = std::make_unique<Xlib>(display_);
  return xlib_->convert(type, first).value_or(first);
}

}  // namespace helper::x11
