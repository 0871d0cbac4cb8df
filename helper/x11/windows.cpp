// The windows on screen and changing them, through the window manager's
// hints: its stacking list for the order, its frame extents for the frame,
// and its client messages for every change, which it carries out when it
// will (nothing here waits for them).
#include <xcb/xcb_icccm.h>

#include <algorithm>

#include "x11/apps.hpp"
#include "x11/manager.hpp"
#include "x11/size_hints.hpp"

namespace helper::x11 {

namespace {

constexpr auto by_pager = XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER;  // a tool acting for the person

bool managed(Managed& x, xcb_window_t id) {
  xcb_ewmh_get_windows_reply_t list{};
  if (!xcb_ewmh_get_client_list_reply(x.ewmh(), xcb_ewmh_get_client_list(x.ewmh(), 0), &list, nullptr)) return false;
  bool found = std::find(list.windows, list.windows + list.windows_len, id) != list.windows + list.windows_len;
  xcb_ewmh_get_windows_reply_wipe(&list);
  return found;
}

// A window closes on request when it takes the delete protocol, or when the
// manager says it may close it (it then ends the window's client).
bool closable(Managed& x, xcb_window_t id) {
  xcb_ewmh_connection_t* e = x.ewmh();
  bool deletes = false;
  xcb_icccm_get_wm_protocols_reply_t protocols{};
  if (xcb_icccm_get_wm_protocols_reply(x.get(), xcb_icccm_get_wm_protocols(x.get(), id, e->WM_PROTOCOLS), &protocols,
                                       nullptr)) {
    xcb_atom_t delete_window = x.atom("WM_DELETE_WINDOW");
    deletes = std::find(protocols.atoms, protocols.atoms + protocols.atoms_len, delete_window) !=
              protocols.atoms + protocols.atoms_len;
    xcb_icccm_get_wm_protocols_reply_wipe(&protocols);
  }
  if (deletes) return true;
  bool allowed = false;
  xcb_ewmh_get_atoms_reply_t actions{};
  if (xcb_ewmh_get_wm_allowed_actions_reply(e, xcb_ewmh_get_wm_allowed_actions(e, id), &actions, nullptr)) {
    allowed = std::find(actions.atoms, actions.atoms + actions.atoms_len, e->_NET_WM_ACTION_CLOSE) !=
              actions.atoms + actions.atoms_len;
    xcb_ewmh_get_atoms_reply_wipe(&actions);
  }
  return allowed;
}

// Iconifies through the manager, as ICCCM asks clients to.
void minimise(Managed& x, xcb_window_t id) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = id;
  message.type = x.atom("WM_CHANGE_STATE");
  message.data.data32[0] = XCB_ICCCM_WM_STATE_ICONIC;
  xcb_send_event(x.get(), 0, x.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
}

// Moves the frame's top left corner to `at` and makes the whole frame
// `size`: the manager takes the client's size, so the decorations come off,
// and it brings that size down to one the app allows (a terminal's, in
// steps of a character). The size asked for is that one already, the
// largest within the frame asked for, unless the frame would then be too
// thin to list, in which case it is the least one that is not.
void place(Managed& x, xcb_window_t id, std::optional<Point> at, std::optional<Point> size) {
  if (!at && !size) return;
  xcb_ewmh_connection_t* e = x.ewmh();
  xcb_get_property_cookie_t asked_extents = xcb_ewmh_get_frame_extents(e, id);
  xcb_get_property_cookie_t asked_hints = xcb_icccm_get_wm_normal_hints(x.get(), id);
  xcb_ewmh_get_extents_reply_t extents{};
  if (!xcb_ewmh_get_frame_extents_reply(e, asked_extents, &extents, nullptr)) extents = {};
  xcb_size_hints_t hints{};
  if (!xcb_icccm_get_wm_normal_hints_reply(x.get(), asked_hints, &hints, nullptr)) hints = {};
  unsigned flags = 0;
  int32_t left = 0, top = 0;
  uint32_t width = 0, height = 0;
  // The protocol carries a window's place in 16 signed bits and its size in
  // 16 unsigned bits, which managers cut a larger number to: a size past
  // them would wrap to a sliver, so both stay within what X can hold.
  auto coordinate = [](double value) { return int32_t(std::clamp(value, -32768.0, 32767.0)); };
  auto length = [](double value) { return int64_t(std::clamp(value, 1.0, 32767.0)); };
  if (at) {
    flags |= XCB_EWMH_MOVERESIZE_WINDOW_X | XCB_EWMH_MOVERESIZE_WINDOW_Y;
    left = coordinate(at->x);
    top = coordinate(at->y);
  }
  if (size) {
    flags |= XCB_EWMH_MOVERESIZE_WINDOW_WIDTH | XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT;
    // The client's side within a frame's side.
    auto inner = [&](double side, uint32_t before, uint32_t after) { return length(side - before - after); };
    ClientSize box{inner(size->x, extents.left, extents.right), inner(size->y, extents.top, extents.bottom)};
    ClientSize least{inner(least_window_side, extents.left, extents.right),
                     inner(least_window_side, extents.top, extents.bottom)};
    ClientSize client = allowed(hints, box, least, 32767);
    width = uint32_t(client.width);
    height = uint32_t(client.height);
  }
  xcb_ewmh_request_moveresize_window(e, 0, id, XCB_GRAVITY_NORTH_WEST, by_pager,
                                     xcb_ewmh_moveresize_window_opt_flags_t(flags), uint32_t(left), uint32_t(top),
                                     width, height);
}

}  // namespace

std::vector<Window> X11::windows() {
  Managed x(display_);
  if (!x.open()) return {};
  std::vector<xcb_window_t> stacked = x.stacking();
  std::reverse(stacked.begin(), stacked.end());  // front to back
  Apps apps;
  std::vector<Window> windows;
  for (const Facts& f : facts(x, stacked)) {
    if (!f.shown || !f.kind) continue;
    windows.push_back(Window{f.id, f.pid, apps.of(f).name, f.title, f.frame});
  }
  return windows;
}

WindowRefusal X11::change(uint32_t id, std::optional<WindowAction> action, std::optional<Point> at,
                          std::optional<Point> size) {
  Managed x(display_);
  if (!x.open() || !managed(x, id)) return WindowRefusal::not_changeable;
  if (!action) return WindowRefusal::none;
  xcb_ewmh_connection_t* e = x.ewmh();
  switch (*action) {
    case WindowAction::focus:
      xcb_ewmh_request_change_active_window(e, 0, id, by_pager, XCB_CURRENT_TIME, XCB_NONE);
      xcb_ewmh_request_restack_window(e, 0, id, XCB_NONE, XCB_STACK_MODE_ABOVE);
      break;
    case WindowAction::close:
      if (!closable(x, id)) return WindowRefusal::no_close_button;
      xcb_ewmh_request_close_window(e, 0, id, XCB_CURRENT_TIME, by_pager);
      break;
    case WindowAction::minimize:
      minimise(x, id);
      break;
    case WindowAction::fullscreen:
    case WindowAction::unfullscreen:
      xcb_ewmh_request_change_wm_state(
          e, 0, id, *action == WindowAction::fullscreen ? XCB_EWMH_WM_STATE_ADD : XCB_EWMH_WM_STATE_REMOVE,
          e->_NET_WM_STATE_FULLSCREEN, XCB_ATOM_NONE, by_pager);
      break;
    case WindowAction::place:
      place(x, id, at, size);
      break;
  }
  x.sync();
  return WindowRefusal::none;
}

std::string X11::front_app() {
  Managed x(display_);
  if (!x.open()) return "";
  auto active = x.active();
  if (!active) return "";
  std::vector<Facts> described = facts(x, {*active});
  Apps apps;
  return apps.of(described.front()).name;
}

}  // namespace helper::x11
