#include "x11/manager.hpp"

#include <xcb/res.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "x11/text.hpp"

namespace helper::x11 {

Managed::Managed(const std::string& display) : display_(display), x_(display) {
  if (!x_.open()) return;
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(x_.get(), &ewmh_);
  atoms_ = cookies != nullptr && xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
}

Managed::~Managed() {
  if (atoms_) xcb_ewmh_connection_wipe(&ewmh_);
}

xcb_atom_t Managed::atom(const char* name) {
  auto interned = reply(xcb_intern_atom_reply(get(), xcb_intern_atom(get(), 0, std::strlen(name), name), nullptr));
  return interned ? interned->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::vector<xcb_window_t> Managed::stacking() {
  xcb_ewmh_get_windows_reply_t list{};
  std::vector<xcb_window_t> windows;
  if (xcb_ewmh_get_client_list_stacking_reply(&ewmh_, xcb_ewmh_get_client_list_stacking(&ewmh_, 0), &list,
                                              nullptr)) {
    windows.assign(list.windows, list.windows + list.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&list);
  } else if (xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, 0), &list, nullptr)) {
    // A manager that keeps no stacking order: its mapping order will do.
    windows.assign(list.windows, list.windows + list.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&list);
  }
  return windows;
}

std::optional<xcb_window_t> Managed::active() {
  xcb_window_t window = XCB_NONE;
  if (!xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, 0), &window, nullptr) ||
      window == XCB_NONE) {
    return std::nullopt;
  }
  // Some managers make a window of their own active when no app has the
  // focus: only an app's window counts.
  xcb_ewmh_get_windows_reply_t list{};
  if (!xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, 0), &list, nullptr)) {
    return std::nullopt;
  }
  bool managed = std::find(list.windows, list.windows + list.windows_len, window) != list.windows + list.windows_len;
  xcb_ewmh_get_windows_reply_wipe(&list);
  if (!managed) return std::nullopt;
  return window;
}

void Managed::sync() { std::free(xcb_get_input_focus_reply(get(), xcb_get_input_focus(get()), nullptr)); }

namespace {

bool has(const xcb_atom_t* atoms, uint32_t count, xcb_atom_t atom) {
  return std::find(atoms, atoms + count, atom) != atoms + count;
}

// A title's property is read up to this many 32-bit units (64 KiB).
constexpr uint32_t title_longs = 16384;

// The bytes of a property that holds text, or nothing.
std::optional<std::string_view> text_of(const xcb_get_property_reply_t* property) {
  if (!property || property->type == XCB_ATOM_NONE || property->format != 8) return std::nullopt;
  return std::string_view(static_cast<const char*>(xcb_get_property_value(property)),
                          size_t(xcb_get_property_value_length(property)));
}

struct Asked {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
  xcb_get_property_cookie_t state, type, desktop, extents, net_name, name, wm_class, net_pid, app_id;
  std::optional<xcb_res_query_client_ids_cookie_t> client;
};

}  // namespace

int32_t owner(Managed& x, xcb_window_t window) {
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(x.get(), &xcb_res_id);
  if (!res || !res->present) return 0;
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto ids = reply(xcb_res_query_client_ids_reply(x.get(), xcb_res_query_client_ids(x.get(), 1, &spec), nullptr));
  if (!ids) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      return int32_t(*xcb_res_client_id_value_value(it.data));
    }
  }
  return 0;
}

std::vector<Facts> facts(Managed& x, const std::vector<xcb_window_t>& windows) {
  xcb_connection_t* c = x.get();
  xcb_ewmh_connection_t* e = x.ewmh();
  xcb_atom_t gtk_application_id = x.atom("_GTK_APPLICATION_ID");
  Texts texts(x.display(), e->UTF8_STRING);
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  bool resources = res && res->present;
  uint32_t current = 0;
  bool desktops = xcb_ewmh_get_current_desktop_reply(e, xcb_ewmh_get_current_desktop(e, 0), &current, nullptr);

  // Every question for every window first, then the answers: one round trip in all.
  std::vector<Asked> asked(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    xcb_window_t w = windows[i];
    Asked& a = asked[i];
    a.attributes = xcb_get_window_attributes(c, w);
    a.geometry = xcb_get_geometry(c, w);
    a.origin = xcb_translate_coordinates(c, w, x.root(), 0, 0);
    a.state = xcb_ewmh_get_wm_state(e, w);
    a.type = xcb_ewmh_get_wm_window_type(e, w);
    a.desktop = xcb_ewmh_get_wm_desktop(e, w);
    a.extents = xcb_ewmh_get_frame_extents(e, w);
    a.net_name = xcb_get_property(c, 0, w, e->_NET_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, title_longs);
    a.name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, title_longs);
    a.wm_class = xcb_icccm_get_wm_class(c, w);
    a.net_pid = xcb_ewmh_get_wm_pid(e, w);
    a.app_id = xcb_get_property(c, 0, w, gtk_application_id, e->UTF8_STRING, 0, 256);
    if (resources) {
      xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      a.client = xcb_res_query_client_ids(c, 1, &spec);
    }
  }

  std::vector<Facts> all(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    Asked& a = asked[i];
    Facts& f = all[i];
    f.id = windows[i];
    auto attributes = reply(xcb_get_window_attributes_reply(c, a.attributes, nullptr));
    auto geometry = reply(xcb_get_geometry_reply(c, a.geometry, nullptr));
    auto origin = reply(xcb_translate_coordinates_reply(c, a.origin, nullptr));

    bool hidden = false;
    xcb_ewmh_get_atoms_reply_t atoms{};
    if (xcb_ewmh_get_wm_state_reply(e, a.state, &atoms, nullptr)) {
      hidden = has(atoms.atoms, atoms.atoms_len, e->_NET_WM_STATE_HIDDEN);
      xcb_ewmh_get_atoms_reply_wipe(&atoms);
    }
    // The first type this knows decides; a window without one is normal
    // (or a dialog, which is kept as well).
    f.kind = true;
    if (xcb_ewmh_get_wm_window_type_reply(e, a.type, &atoms, nullptr)) {
      const xcb_atom_t kept[] = {e->_NET_WM_WINDOW_TYPE_NORMAL, e->_NET_WM_WINDOW_TYPE_DIALOG,
                                 e->_NET_WM_WINDOW_TYPE_UTILITY};
      const xcb_atom_t left_out[] = {
          e->_NET_WM_WINDOW_TYPE_DESKTOP,       e->_NET_WM_WINDOW_TYPE_DOCK,          e->_NET_WM_WINDOW_TYPE_TOOLBAR,
          e->_NET_WM_WINDOW_TYPE_MENU,          e->_NET_WM_WINDOW_TYPE_SPLASH,        e->_NET_WM_WINDOW_TYPE_DROPDOWN_MENU,
          e->_NET_WM_WINDOW_TYPE_POPUP_MENU,    e->_NET_WM_WINDOW_TYPE_TOOLTIP,       e->_NET_WM_WINDOW_TYPE_NOTIFICATION,
          e->_NET_WM_WINDOW_TYPE_COMBO,         e->_NET_WM_WINDOW_TYPE_DND};
      for (uint32_t t = 0; t < atoms.atoms_len; ++t) {
        if (has(kept, std::size(kept), atoms.atoms[t])) break;
        if (has(left_out, std::size(left_out), atoms.atoms[t])) {
          f.kind = false;
          break;
        }
      }
      xcb_ewmh_get_atoms_reply_wipe(&atoms);
    }
    uint32_t desktop = 0;
    bool here = !desktops || !xcb_ewmh_get_wm_desktop_reply(e, a.desktop, &desktop, nullptr) ||
                desktop == current || desktop == 0xFFFFFFFF;
    f.shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !hidden && here;

    xcb_ewmh_get_extents_reply_t extents{};
    if (!xcb_ewmh_get_frame_extents_reply(e, a.extents, &extents, nullptr)) extents = {};
    if (geometry && origin) {
      f.frame = Rect{double(origin->dst_x) - extents.left, double(origin->dst_y) - extents.top,
                     double(geometry->width + 2 * geometry->border_width) + extents.left + extents.right,
                     double(geometry->height + 2 * geometry->border_width) + extents.top + extents.bottom};
    }

    // _NET_WM_NAME first; WM_NAME where a window has only that (each by
    // its type, as old programs write a title beyond ASCII in Latin-1 or
    // in compound text).
    auto net_name = reply(xcb_get_property_reply(c, a.net_name, nullptr));
    auto name = reply(xcb_get_property_reply(c, a.name, nullptr));
    if (auto text = text_of(net_name.get())) {
      f.title = texts.utf8(net_name->type, *text);
    } else if (auto text = text_of(name.get())) {
      f.title = texts.utf8(name->type, *text);
    }

    xcb_icccm_get_wm_class_reply_t wm_class{};
    if (xcb_icccm_get_wm_class_reply(c, a.wm_class, &wm_class, nullptr)) {
      if (wm_class.instance_name) f.instance = wm_class.instance_name;
      if (wm_class.class_name) f.window_class = wm_class.class_name;
      xcb_icccm_get_wm_class_reply_wipe(&wm_class);
    }
    if (auto app_id = reply(xcb_get_property_reply(c, a.app_id, nullptr))) {
      f.application_id.assign(static_cast<const char*>(xcb_get_property_value(app_id.get())),
                              size_t(xcb_get_property_value_length(app_id.get())));
    }

    // The process that holds the window's connection, as the server knows
    // it; the window's own word for it otherwise.
    if (a.client) {
      if (auto ids = reply(xcb_res_query_client_ids_reply(c, *a.client, nullptr))) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
          if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
              xcb_res_client_id_value_value_length(it.data) >= 1) {
            f.pid = int32_t(*xcb_res_client_id_value_value(it.data));
          }
        }
      }
    }
    uint32_t net_pid = 0;
    if (xcb_ewmh_get_wm_pid_reply(e, a.net_pid, &net_pid, nullptr) && f.pid == 0) f.pid = int32_t(net_pid);
  }
  return all;
}

}  // namespace helper::x11
