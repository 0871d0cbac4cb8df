#include "tray/tray.hpp"

#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <numbers>
#include <vector>

#include "background/background.hpp"
#include "background/login_environment.hpp"
#include "path.hpp"
#include "tray/glib_loop.hpp"

// The plain system tray is reached only through GtkStatusIcon, which GTK 3
// marks as deprecated (GTK 4 has no tray at all).
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace helper {
namespace {

// The icon of a look: its symbol, in a dimmed drawing when the item looks disabled.
std::string icon_name(const Look& look) { return look.symbol + (look.dimmed ? ".dimmed" : ""); }

std::string escaped(const std::string& text) {
  std::unique_ptr<gchar, decltype(&g_free)> markup(g_markup_escape_text(text.c_str(), -1), g_free);
  return markup.get();
}

// One chosen item, carried to the main loop.
struct Chosen {
  std::function<void(const MenuItem&)>* act;
  MenuItem item;
};

// Where a row keeps its parts and its place in the menu.
constexpr const char* row_image = "ostrel-image";
constexpr const char* row_label = "ostrel-label";
constexpr const char* row_index = "ostrel-index";
constexpr const char* indicator_tray = "ostrel-tray";

// The indicator with our own plain system-tray icon in place of the one
// the library makes: that one names its icon after the icon's window is
// mapped, which makes GTK unmap and map it again before its first frame and
// print a critical on every start; and it has neither badge nor tool tip.
struct OstrelIndicator {
  AppIndicator parent;
};
struct OstrelIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(OstrelIndicator, ostrel_indicator, APP_INDICATOR_TYPE)

void ostrel_indicator_init(OstrelIndicator*) {}

void ostrel_indicator_class_init(OstrelIndicatorClass* type) {
  type->parent_class.fallback = [](AppIndicator* self) -> GtkStatusIcon* {
    auto* tray = static_cast<Tray*>(g_object_get_data(G_OBJECT(self), indicator_tray));
    return tray ? tray->make_plain_icon() : gtk_status_icon_new();
  };
  type->parent_class.unfallback = [](AppIndicator* self, GtkStatusIcon* icon) {
    auto* tray = static_cast<Tray*>(g_object_get_data(G_OBJECT(self), indicator_tray));
    if (tray) {
      tray->drop_plain_icon(icon);
    } else {
      gtk_status_icon_set_visible(icon, FALSE);
      g_object_unref(icon);
    }
  };
}

// The count beside the icon, without its blank: "" or "2", "9+" past nine.
std::string count_of(const std::string& title) {
  auto start = title.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  std::string count = title.substr(start);
  return count.size() > 1 ? "9+" : count;
}

}  // namespace

Tray::Tray(const std::string& icons) : icons_(icons) {
  // The menu's images are looked up where the status symbols are.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
  indicator_ = APP_INDICATOR(g_object_new(ostrel_indicator_get_type(), "id", "ostrel-computer", "category",
                                          "ApplicationStatus", "icon-name", "terminal.fill.dimmed",
                                          "icon-theme-path", icons.c_str(), nullptr));
  // Before the main loop runs, and so before the indicator can fall back.
  g_object_set_data(G_OBJECT(indicator_), indicator_tray, this);
  app_indicator_set_title(indicator_, "Ostrel Computer");
  menu_ = gtk_menu_new();
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  if (idle_ != 0) g_source_remove(idle_);
  // The indicator gives its plain icon back while this tray still stands.
  g_object_unref(indicator_);
}

GtkStatusIcon* Tray::make_plain_icon() {
  // Not named (gtk_status_icon_set_name): its window has been mapped by
  // now, and a name then makes GTK unmap and map it again; the window's
  // class is the program's own.
  plain_ = gtk_status_icon_new();
  gtk_status_icon_set_title(plain_, "Ostrel Computer");
  // A click, or the menu key, opens the menu where the pointer is.
  g_signal_connect(plain_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                     gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Tray*>(self)->menu_), nullptr);
                   }),
                   this);
  g_signal_connect(plain_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                     gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Tray*>(self)->menu_), nullptr);
                   }),
                   this);
  g_signal_connect(plain_, "size-changed", G_CALLBACK(+[](GtkStatusIcon*, gint size, gpointer self) -> gboolean {
                     static_cast<Tray*>(self)->draw_plain(size);
                     return TRUE;
                   }),
                   this);
  draw_plain(gtk_status_icon_get_size(plain_));
  return plain_;
}

void Tray::drop_plain_icon(GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(icon, this);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
  if (icon == plain_) plain_ = nullptr;
}

void Tray::draw_plain(int size) {
  if (plain_ == nullptr) return;
  gtk_status_icon_set_tooltip_text(plain_, look_.tooltip.empty() ? nullptr : look_.tooltip.c_str());
  if (look_.symbol.empty()) return;
  if (size <= 0) size = 22;  // not embedded yet; the tray tells its size once it is
  std::string file = tillerd::path::join(icons_, icon_name(look_) + ".svg");
  GError* error = nullptr;
  GdkPixbuf* symbol = gdk_pixbuf_new_from_file_at_size(file.c_str(), size, size, &error);
  if (symbol == nullptr) {
    std::fprintf(stderr, "Ostrel Computer could not draw its icon %s: %s.\n", file.c_str(), error->message);
    g_error_free(error);
    return;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_pixbuf(cr, symbol, (size - gdk_pixbuf_get_width(symbol)) / 2.0,
                              (size - gdk_pixbuf_get_height(symbol)) / 2.0);
  cairo_paint(cr);
  g_object_unref(symbol);
  std::string count = count_of(look_.title);
  if (!count.empty()) {
    // A badge in the top right corner, in the colour of the menu's "Needs you" mark.
    double radius = size * 0.3;
    double x = size - radius - 0.5, y = radius + 0.5;
    cairo_arc(cr, x, y, radius, 0, 2 * std::numbers::pi);
    cairo_set_source_rgb(cr, 0xe8 / 255.0, 0xa3 / 255.0, 0x17 / 255.0);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0x1e / 255.0, 0x1e / 255.0, 0x1e / 255.0);
    cairo_set_line_width(cr, std::max(1.0, size / 24.0));
    cairo_stroke(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, radius * (count.size() > 1 ? 1.15 : 1.6));
    cairo_text_extents_t extents;
    cairo_text_extents(cr, count.c_str(), &extents);
    cairo_move_to(cr, x - extents.width / 2 - extents.x_bearing, y - extents.height / 2 - extents.y_bearing);
    cairo_show_text(cr, count.c_str());
  }
  cairo_destroy(cr);
  GdkPixbuf* drawn = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  gtk_status_icon_set_from_pixbuf(plain_, drawn);
  g_object_unref(drawn);
}

void Tray::show(const Look& look, const Menu& menu) {
  wanted_look_ = look;
  wanted_menu_ = menu;
  if (idle_ != 0) return;
  idle_ = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer self) -> gboolean {
        auto* tray = static_cast<Tray*>(self);
        tray->idle_ = 0;
        tray->update();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void Tray::update() {
  if (wanted_look_ != look_) {
    look_ = wanted_look_;
    app_indicator_set_icon_full(indicator_, icon_name(look_).c_str(), look_.description.c_str());
    app_indicator_set_label(indicator_, look_.title.c_str(), " 99");
    if (plain_) draw_plain(gtk_status_icon_get_size(plain_));
  }
  // The menu follows the model as it changes: a StatusNotifier host shows
  // it from a copy sent over D-Bus, without telling the app it opens.
  if (wanted_menu_ != shown_) rebuild(wanted_menu_);
}

// The rows are made once and changed in place, each knowing only its place
// in the menu: a new report changes texts and flags, and makes or destroys
// a row only where the number of rows or a row's kind changes.
void Tray::rebuild(const Menu& menu) {
  shown_ = menu;
  std::vector<GtkWidget*> rows;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* child = children; child; child = child->next) rows.push_back(GTK_WIDGET(child->data));
  g_list_free(children);

  for (size_t i = 0; i < menu.size(); ++i) {
    const MenuItem& item = menu[i];
    GtkWidget* row = i < rows.size() ? rows[i] : nullptr;
    if (row && GTK_IS_SEPARATOR_MENU_ITEM(row) != item.separator) {
      gtk_widget_destroy(row);
      row = nullptr;
    }
    if (!row) {
      row = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new();
      if (!item.separator) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        GtkWidget* image = gtk_image_new();
        GtkWidget* label = gtk_label_new(nullptr);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(row), box);
        gtk_widget_show(box);
        gtk_widget_show(label);
        g_object_set_data(G_OBJECT(row), row_image, image);
        g_object_set_data(G_OBJECT(row), row_label, label);
        g_signal_connect(row, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
                           auto* tray = static_cast<Tray*>(self);
                           size_t index = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(chosen), row_index));
                           if (index >= tray->shown_.size() || tray->shown_[index].action == Action::none) return;
                           // The action may change this very menu: run it once the signal is over.
                           g_idle_add_full(
                               G_PRIORITY_DEFAULT_IDLE,
                               [](gpointer data) -> gboolean {
                                 auto* c = static_cast<Chosen*>(data);
                                 if (*c->act) (*c->act)(c->item);
                                 return G_SOURCE_REMOVE;
                               },
                               new Chosen{&tray->act_, tray->shown_[index]},
                               [](gpointer data) { delete static_cast<Chosen*>(data); });
                         }),
                         this);
      }
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), row, static_cast<gint>(i));
      gtk_widget_show(row);
    }
    g_object_set_data(G_OBJECT(row), row_index, GUINT_TO_POINTER(i));
    if (item.separator) continue;

    auto* image = GTK_IMAGE(g_object_get_data(G_OBJECT(row), row_image));
    if (item.image) {
      gtk_image_set_from_icon_name(image, item.image->name.c_str(), GTK_ICON_SIZE_MENU);
      atk_object_set_description(gtk_widget_get_accessible(GTK_WIDGET(image)), item.image->description.c_str());
      gtk_widget_show(GTK_WIDGET(image));
    } else {
      gtk_image_clear(image);
      gtk_widget_hide(GTK_WIDGET(image));
    }
    std::string markup = escaped(item.title);
    if (item.subtitle) markup += "\n<small>" + escaped(*item.subtitle) + "</small>";
    gtk_label_set_markup(GTK_LABEL(g_object_get_data(G_OBJECT(row), row_label)), markup.c_str());
    gtk_widget_set_sensitive(row, item.enabled);
    gtk_widget_set_tooltip_text(row, item.tooltip ? item.tooltip->c_str() : nullptr);
  }
  for (size_t i = menu.size(); i < rows.size(); ++i) gtk_widget_destroy(rows[i]);
}

void Tray::open_address(const std::string& address) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "Ostrel Computer could not open %s: %s.\n", address.c_str(), error->message);
    g_error_free(error);
  }
}

void Tray::open_ostrel() {
  GDesktopAppInfo* app = g_desktop_app_info_new(desktop_entry);
  if (app == nullptr) return;
  GError* error = nullptr;
  if (!g_app_info_launch(G_APP_INFO(app), nullptr, nullptr, &error)) {
    std::fprintf(stderr, "Ostrel Computer could not open the Ostrel app: %s.\n", error->message);
    g_error_free(error);
  }
  g_object_unref(app);
}

void Tray::terminate() { gtk_main_quit(); }

int run_background() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Ostrel Computer needs a desktop: there is no display to show its status item on.\n", stderr);
    return 1;
  }
  auto places = Places::of_this_process();
  Tray tray(tillerd::path::join(tillerd::path::parent(places.tillerd), "ostrel-computer-icons"));
  GLibLoop loop;
  // A login shell whose profile hangs must not hold up the app.
  Background background(loop, tray, places, [] { return login_environment(std::chrono::seconds(5)); });
  tray.bind([&background](const MenuItem& item) { background.act(item); });

  // The session's end (SIGHUP, SIGTERM) or an interrupt ends the helper as
  // Quit does, so that the daemon it started does not outlive it, still
  // holding the one-daemon lock when the next session's helper starts.
  struct Ending {
    Background* background;
    int signal;
    int* ended_by;
  };
  int ended_by = 0;
  std::vector<guint> endings;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    endings.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        [](gpointer data) -> gboolean {
          auto* ending = static_cast<Ending*>(data);
          if (*ending->ended_by == 0) *ending->ended_by = ending->signal;
          ending->background->quit();
          return G_SOURCE_CONTINUE;
        },
        new Ending{&background, signal, &ended_by}, [](gpointer data) { delete static_cast<Ending*>(data); }));
  }
  background.start();
  gtk_main();
  for (guint ending : endings) g_source_remove(ending);
  return ended_by == 0 ? 0 : 128 + ended_by;
}

}  // namespace helper

G_GNUC_END_IGNORE_DEPRECATIONS
