// A test X client: opens one window per argument "TITLE:WIDTHxHEIGHT+X+Y"
// (the client area's size and place; a final "!" asks the manager for no
// decorations), and one titled by the argument after --opens (a file or an
// address it was asked to open), of the class given with --class,
// and prints "window ID" for each once the window manager has mapped it.
// A window's TITLE is its _NET_WM_NAME and its WM_NAME, but after
// "--wm-name TYPE BYTES" its WM_NAME is BYTES of type TYPE (such as
// COMPOUND_TEXT), and it has a _NET_WM_NAME only when TITLE is not empty.
// After "--steps WxH+BW+BH" a window asks, as a terminal does, to be sized
// in steps of W × H from a base of BW × BH; after "--shape N:D-N:D" to keep
// its width to height between those two ratios (its WM_NORMAL_HINTS).
// A window closes when asked through the delete protocol (unless
// --no-delete); the program ends when its last window has closed, or on
// SIGTERM.
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

struct Shape {
  std::string title;
  int width = 200, height = 100, x = 0, y = 0;
  bool bare = false;
  std::string wm_name_type{}, wm_name{};  // a WM_NAME of its own, when the type is given
  int step_width = 0, step_height = 0, base_width = 0, base_height = 0;  // no steps while 0
  int least_num = 0, least_den = 0, most_num = 0, most_den = 0;          // no shape while 0
};

bool parse(const std::string& text, Shape& shape) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  shape.title = text.substr(0, colon);
  shape.bare = text.ends_with('!');
  return std::sscanf(text.c_str() + colon + 1, "%dx%d+%d+%d", &shape.width, &shape.height, &shape.x, &shape.y) >= 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string wm_class = "TestWindows";
  bool deletes = true;
  std::vector<Shape> shapes;
  Shape named;  // the WM_NAME of the next window
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--class" && i + 1 < argc) {
      wm_class = argv[++i];
    } else if (arg == "--opens" && i + 1 < argc) {
      shapes.push_back(Shape{.title = argv[++i], .width = 300, .height = 200, .x = 60, .y = 60});
    } else if (arg == "--no-delete") {
      deletes = false;
    } else if (arg == "--wm-name" && i + 2 < argc) {
      named.wm_name_type = argv[++i];
      named.wm_name = argv[++i];
    } else if (arg == "--steps" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d+%d+%d", &named.step_width, &named.step_height, &named.base_width,
                      &named.base_height) != 4) {
        std::fprintf(stderr, "bad steps %s\n", argv[i]);
        return 2;
      }
    } else if (arg == "--shape" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%d:%d-%d:%d", &named.least_num, &named.least_den, &named.most_num,
                      &named.most_den) != 4) {
        std::fprintf(stderr, "bad shape %s\n", argv[i]);
        return 2;
      }
    } else {
      Shape shape = named;
      named = Shape{};
      if (!parse(arg, shape)) {
        std::fprintf(stderr, "bad window %s\n", arg.c_str());
        return 2;
      }
      shapes.push_back(shape);
    }
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), delete_window = atom(c, "WM_DELETE_WINDOW");
  xcb_atom_t motif = atom(c, "_MOTIF_WM_HINTS");
  xcb_atom_t net_name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING"), net_pid = atom(c, "_NET_WM_PID");
  std::set<xcb_window_t> open, announced;
  std::string class_property = wm_class + '\0' + wm_class + '\0';
  for (const Shape& shape : shapes) {
    xcb_window_t w = xcb_generate_id(c);
    uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, int16_t(shape.x), int16_t(shape.y),
                      uint16_t(shape.width), uint16_t(shape.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    if (shape.wm_name_type.empty()) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, shape.title.size(),
                          shape.title.data());
    } else {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, atom(c, shape.wm_name_type.c_str()), 8,
                          shape.wm_name.size(), shape.wm_name.data());
    }
    if (shape.wm_name_type.empty() || !shape.title.empty()) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_name, utf8, 8, shape.title.size(), shape.title.data());
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, class_property.size(),
                        class_property.data());
    uint32_t pid = uint32_t(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    if (deletes) xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, 1, &delete_window);
    if (shape.bare) {
      uint32_t hints[5] = {2 /* decorations given */, 0, 0 /* none */, 0, 0};
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, motif, motif, 32, 5, hints);
    }
    // Where and how big, as the program means it: the manager keeps both.
    xcb_size_hints_t hints{};
    xcb_icccm_size_hints_set_position(&hints, 1, shape.x, shape.y);
    xcb_icccm_size_hints_set_size(&hints, 1, shape.width, shape.height);
    if (shape.step_width) {
      xcb_icccm_size_hints_set_resize_inc(&hints, shape.step_width, shape.step_height);
      xcb_icccm_size_hints_set_base_size(&hints, shape.base_width, shape.base_height);
    }
    if (shape.least_den) {
      xcb_icccm_size_hints_set_aspect(&hints, shape.least_num, shape.least_den, shape.most_num, shape.most_den);
    }
    xcb_icccm_set_wm_normal_hints(c, w, &hints);
    xcb_map_window(c, w);
    open.insert(w);
  }
  xcb_flush(c);
  while (!open.empty()) {
    xcb_generic_event_t* event = xcb_wait_for_event(c);
    if (!event) break;
    uint8_t type = event->response_type & 0x7f;
    if (type == XCB_MAP_NOTIFY) {
      auto* mapped = reinterpret_cast<xcb_map_notify_event_t*>(event);
      if (open.contains(mapped->window) && announced.insert(mapped->window).second) {
        std::printf("window %u\n", mapped->window);
        std::fflush(stdout);
      }
    } else if (type == XCB_CLIENT_MESSAGE) {
      auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (message->type == protocols && message->data.data32[0] == delete_window) {
        xcb_destroy_window(c, message->window);
        open.erase(message->window);
        xcb_flush(c);
      }
    }
    std::free(event);
  }
  xcb_disconnect(c);
  return 0;
}
