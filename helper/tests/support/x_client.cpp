/*
 * Opens an XCB connection and an override-redirect window of one colour, and the constructor
 * blocks until the server exposes it. It then records button, motion and key events into seen_.
 * events pumps the connection until the caller's predicate holds for everything seen so far or a
 * deadline passes, and returns the whole accumulated list, so later calls return earlier events
 * again. focus and fill end with a round trip so that the server has handled the request before
 * they return. Key events carry the keysym name from the server's keyboard mapping.
 */
#include "support/x_client.hpp"

#include <poll.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <stdexcept>

namespace helper::testing {

XClient::XClient(const std::string& display, int x, int y, int width, int height, uint32_t rgb)
    : connection_(xcb_connect(display.c_str(), nullptr)) {
  if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot open " + display);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  window_ = xcb_generate_id(connection_);
  // The values follow the ascending bit order of the value mask: background pixel,
  // override-redirect, then event mask.
  uint32_t values[] = {rgb, 1,
                       XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                           XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, int16_t(x), int16_t(y), uint16_t(width),
                    uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(connection_, window_);
  xcb_flush(connection_);
  // Shown (and painted with its background) once the first Expose comes.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    // xcb_wait_for_event blocks, so the 5 s limit is checked only between events; a null event
    // means the connection broke.
    xcb_generic_event_t* event = xcb_wait_for_event(connection_);
    if (!event) break;
    // Masking with 0x7f clears the bit the server sets on events sent by another client.
    bool exposed = (event->response_type & 0x7f) == XCB_EXPOSE;
    std::free(event);
    if (exposed) return;
  }
  throw std::runtime_error("the test window was never shown");
}

XClient::~XClient() { xcb_disconnect(connection_); }

void XClient::focus() {
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  // The get-input-focus round trip flushes the request and waits for the reply, so the focus
  // change has reached the server.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void XClient::fill(uint32_t rgb) {
  xcb_change_window_attributes(connection_, window_, XCB_CW_BACK_PIXEL, &rgb);
  // A width and height of 0 clear to the window's edges and repaint it with the new background.
  xcb_clear_area(connection_, 0, window_, 0, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

std::string XClient::name_of(int keycode) {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  auto* map = xcb_get_keyboard_mapping_reply(
      connection_, xcb_get_keyboard_mapping(connection_, xcb_keycode_t(keycode), 1), nullptr);
  std::string name;
  // A null reply, a keycode below the server's minimum or an empty mapping gives an empty name.
  if (map && keycode >= setup->min_keycode && xcb_get_keyboard_mapping_keysyms_length(map) > 0) {
    char text[64] = "";
    xkb_keysym_get_name(xcb_get_keyboard_mapping_keysyms(map)[0], text, sizeof text);
    name = text;
  }
  std::free(map);
  return name;
}

std::vector<Seen> XClient::events(const std::function<bool(const std::vector<Seen>&)>& enough,
                                  std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The predicate is checked before reading, so one that is already met returns without waiting.
  while (!enough(seen_)) {
    xcb_generic_event_t* event = xcb_poll_for_event(connection_);
    // With the queue empty, the loop waits on the socket for the time left and looks again;
    // xcb_poll_for_event then reads what arrived.
    if (!event) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&p, 1, int(left.count()));
      continue;
    }
    // The same mask as in the constructor ignores the sent-event bit.
    switch (event->response_type & 0x7f) {
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
        seen_.push_back(Seen{(event->response_type & 0x7f) == XCB_BUTTON_PRESS ? Seen::press : Seen::release,
                             e->detail, "", e->event_x, e->event_y, e->state, e->time});
        break;
      }
      case XCB_MOTION_NOTIFY: {
        auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(event);
        seen_.push_back(Seen{Seen::motion, 0, "", e->event_x, e->event_y, e->state, e->time});
        break;
      }
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);
        seen_.push_back(Seen{(event->response_type & 0x7f) == XCB_KEY_PRESS ? Seen::key_press : Seen::key_release,
                             e->detail, name_of(e->detail), e->event_x, e->event_y, e->state, e->time});
        break;
      }
      // Expose and all other events are dropped without being recorded.
      default:
        break;
    }
    std::free(event);
  }
  // Returns a copy of every event recorded since construction, not only this call's.
  return seen_;
}

}  // namespace helper::testing
