#include "x11/selection.hpp"

#include <poll.h>

#include <chrono>
#include <cstring>

namespace helper::x11 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto answer_within = std::chrono::seconds(1);
// In 32-bit units: up to 4 MiB of text, far more than is ever shown.
constexpr uint32_t most_units = 1u << 20;

// Waits for the owner's SelectionNotify on `window`; whether the text was
// put into the property.
bool notified(Managed& x, xcb_window_t window) {
  auto until = Clock::now() + answer_within;
  int fd = xcb_get_file_descriptor(x.get());
  while (true) {
    while (auto event = reply(xcb_poll_for_event(x.get()))) {
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      auto* note = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
      if (note->requestor == window) return note->property != XCB_ATOM_NONE;
    }
    if (xcb_connection_has_error(x.get())) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) < 0) return false;
  }
}

std::string utf8_from_latin1(const uint8_t* bytes, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] < 0x80) {
      text += char(bytes[i]);
    } else {
      text += char(0xc0 | (bytes[i] >> 6));
      text += char(0x80 | (bytes[i] & 0x3f));
    }
  }
  return text;
}

}  // namespace

std::optional<xcb_window_t> primary_owner(Managed& x) {
  auto owner = reply(xcb_get_selection_owner_reply(x.get(), xcb_get_selection_owner(x.get(), XCB_ATOM_PRIMARY),
                                                   nullptr));
  if (!owner || owner->owner == XCB_NONE) return std::nullopt;
  return owner->owner;
}

std::optional<std::string> primary_text(Managed& x) {
  xcb_connection_t* c = x.get();
  xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_atom_t into = x.atom("OSTREL_SELECTION");
  xcb_atom_t utf8 = x.ewmh()->UTF8_STRING;
  std::optional<std::string> text;
  for (xcb_atom_t target : {utf8, xcb_atom_t(XCB_ATOM_STRING)}) {
    xcb_convert_selection(c, window, XCB_ATOM_PRIMARY, target, into, XCB_CURRENT_TIME);
    xcb_flush(c);
    if (!notified(x, window)) continue;
    auto value = reply(xcb_get_property_reply(c, xcb_get_property(c, 1, window, into, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                                  most_units),
                                              nullptr));
    if (!value || value->format != 8 || (value->type != utf8 && value->type != XCB_ATOM_STRING)) continue;
    const auto* bytes = static_cast<const uint8_t*>(xcb_get_property_value(value.get()));
    size_t length = size_t(xcb_get_property_value_length(value.get()));
    text = value->type == utf8 ? std::string(reinterpret_cast<const char*>(bytes), length)
                               : utf8_from_latin1(bytes, length);
    break;
  }
  xcb_destroy_window(c, window);
  xcb_flush(c);
  return text;
}

}  // namespace helper::x11
