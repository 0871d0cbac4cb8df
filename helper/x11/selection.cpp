#include "x11/selection.hpp"

#include <poll.h>

#include <chrono>
#include <optional>
#include <utility>
#include <cstring>

namespace helper::x11 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto answer_within = std::chrono::seconds(1);
// In 32-bit units: up to 4 MiB of text in one piece, far more than is ever shown.
constexpr uint32_t most_units = 1u << 20;
// What is read of a selection given in pieces, far more than is ever shown.
constexpr size_t most_bytes = size_t(1) << 20;

// Waits for the event that `matches`, within a second.
template <class Matches>
bool awaited(Managed& x, Matches matches) {
  auto until = Clock::now() + answer_within;
  int fd = xcb_get_file_descriptor(x.get());
  while (true) {
    while (auto event = reply(xcb_poll_for_event(x.get()))) {
      if (auto answer = matches(event.get())) return *answer;
    }
    if (xcb_connection_has_error(x.get())) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) < 0) return false;
  }
}

// Waits for the owner's SelectionNotify on `window`; whether the text was
// put into the property.
bool notified(Managed& x, xcb_window_t window) {
  return awaited(x, [&](xcb_generic_event_t* event) -> std::optional<bool> {
    if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return std::nullopt;
    auto* note = reinterpret_cast<xcb_selection_notify_event_t*>(event);
    if (note->requestor != window) return std::nullopt;
    return note->property != XCB_ATOM_NONE;
  });
}

// Waits for a new value of `property` on `window`.
bool new_value(Managed& x, xcb_window_t window, xcb_atom_t property) {
  return awaited(x, [&](xcb_generic_event_t* event) -> std::optional<bool> {
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return std::nullopt;
    auto* note = reinterpret_cast<xcb_property_notify_event_t*>(event);
    if (note->window != window || note->atom != property || note->state != XCB_PROPERTY_NEW_VALUE) return std::nullopt;
    return true;
  });
}

// Takes (and so deletes) the property's value.
Reply<xcb_get_property_reply_t> take(Managed& x, xcb_window_t window, xcb_atom_t property) {
  return reply(xcb_get_property_reply(
      x.get(), xcb_get_property(x.get(), 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, most_units), nullptr));
}

std::string bytes_of(xcb_get_property_reply_t* value) {
  return std::string(static_cast<const char*>(xcb_get_property_value(value)),
                     size_t(xcb_get_property_value_length(value)));
}

// A selection given in pieces: each piece is put into the property after
// the last was taken, and an empty piece ends it. Reading stops at
// `most_bytes`; the owner then gives up on its own.
std::optional<std::pair<xcb_atom_t, std::string>> in_pieces(Managed& x, xcb_window_t window, xcb_atom_t property) {
  std::string text;
  xcb_atom_t type = XCB_ATOM_NONE;
  while (text.size() < most_bytes) {
    if (!new_value(x, window, property)) return std::nullopt;
    auto piece = take(x, window, property);
    if (!piece || piece->format != 8) return std::nullopt;
    if (xcb_get_property_value_length(piece.get()) == 0) break;
    type = piece->type;
    text += bytes_of(piece.get());
  }
  return std::make_pair(type, std::move(text));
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
  uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;  // for a selection given in pieces
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  xcb_atom_t into = x.atom("OSTREL_SELECTION");
  xcb_atom_t utf8 = x.ewmh()->UTF8_STRING;
  xcb_atom_t incr = x.atom("INCR");
  std::optional<std::string> text;
  for (xcb_atom_t target : {utf8, xcb_atom_t(XCB_ATOM_STRING)}) {
    xcb_convert_selection(c, window, XCB_ATOM_PRIMARY, target, into, XCB_CURRENT_TIME);
    xcb_flush(c);
    if (!notified(x, window)) continue;
    auto value = take(x, window, into);
    if (!value) continue;
    std::optional<std::pair<xcb_atom_t, std::string>> got;
    if (value->type == incr) {
      xcb_flush(c);
      got = in_pieces(x, window, into);
    } else if (value->format == 8) {
      got = std::make_pair(value->type, bytes_of(value.get()));
    }
    if (!got || (got->first != utf8 && got->first != XCB_ATOM_STRING)) continue;
    text = got->first == utf8
               ? std::move(got->second)
               : utf8_from_latin1(reinterpret_cast<const uint8_t*>(got->second.data()), got->second.size());
    break;
  }
  xcb_destroy_window(c, window);
  xcb_flush(c);
  return text;
}

}  // namespace helper::x11
