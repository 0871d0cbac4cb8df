#include "tray/tray.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "background/background.hpp"
#include "background/login_environment.hpp"
#include "path.hpp"
#include "tray/glib_loop.hpp"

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

}  // namespace

Tray::Tray(const std::string& icons) : icons_(icons) {
  // The menu's images are looked up where the status symbols are.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
  indicator_ = app_indicator_new_with_path("ostrel-computer", "terminal.fill.dimmed",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons.c_str());
  app_indicator_set_title(indicator_, "Ostrel Computer");
  menu_ = gtk_menu_new();
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  gboolean connected = FALSE;
  g_object_get(indicator_, "connected", &connected, nullptr);
  hosted_ = connected;
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                     auto* tray = static_cast<Tray*>(self);
                     tray->hosted_ = connected;
                     if (!tray->look_.symbol.empty()) tray->show(tray->look_, tray->shown_);
                   }),
                   this);
}

Tray::~Tray() {
  g_signal_handlers_disconnect_by_data(indicator_, this);
  if (!badges_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(badges_, ignored);
  }
}

std::string Tray::badged(const Look& look) {
  if (badges_.empty()) {
    std::string folder = tillerd::path::join(g_get_user_runtime_dir(), "ostrel-computer-XXXXXX");
    if (::mkdtemp(folder.data()) == nullptr) return icon_name(look);
    badges_ = folder;
  }
  std::string count = look.title.substr(look.title.find_first_not_of(' '));
  if (count.size() > 1) count = "9+";
  std::string path = tillerd::path::join(badges_, icon_name(look) + "." + count + ".svg");
  if (!std::filesystem::exists(path)) {
    std::stringstream symbol;
    symbol << std::ifstream(tillerd::path::join(icons_, icon_name(look) + ".svg")).rdbuf();
    std::string drawing = symbol.str();
    auto start = drawing.find('>', drawing.find("<svg"));
    auto end = drawing.rfind("</svg>");
    if (start == std::string::npos || end == std::string::npos || end < start) return icon_name(look);
    std::ofstream(path) << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22\" height=\"22\" viewBox=\"0 0 22 22\">"
                        << drawing.substr(start + 1, end - start - 1)
                        << "<circle cx=\"16\" cy=\"6\" r=\"6\" fill=\"#e8a317\" stroke=\"#1e1e1e\" stroke-width=\"0.8\"/>"
                           "<text x=\"16\" y=\"9.3\" font-family=\"sans-serif\" font-size=\"9\" font-weight=\"bold\" "
                           "text-anchor=\"middle\" fill=\"#1e1e1e\">"
                        << count << "</text></svg>\n";
  }
  return path;
}

void Tray::show(const Look& look, const Menu& menu) {
  look_ = look;
  std::string icon = !hosted_ && !look.title.empty() ? badged(look) : icon_name(look);
  app_indicator_set_icon_full(indicator_, icon.c_str(), look.description.c_str());
  app_indicator_set_label(indicator_, look.title.c_str(), " 99");
  // The menu follows the model as it changes: a StatusNotifier host shows
  // it from a copy sent over D-Bus, without telling the app it opens.
  if (menu != shown_) rebuild(menu);
}

void Tray::rebuild(const Menu& menu) {
  shown_ = menu;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* child = children; child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
  g_list_free(children);

  for (const auto& item : menu) {
    if (item.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* row = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (item.image) {
      GtkWidget* image = gtk_image_new_from_icon_name(item.image->name.c_str(), GTK_ICON_SIZE_MENU);
      atk_object_set_description(gtk_widget_get_accessible(image), item.image->description.c_str());
      gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    }
    std::string markup = escaped(item.title);
    if (item.subtitle) markup += "\n<small>" + escaped(*item.subtitle) + "</small>";
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(row), box);
    gtk_widget_set_sensitive(row, item.enabled);
    if (item.tooltip) gtk_widget_set_tooltip_text(row, item.tooltip->c_str());
    if (item.action != Action::none) {
      g_signal_connect_data(
          row, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            // The action may rebuild this very menu: run it once the signal is over.
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                [](gpointer chosen) -> gboolean {
                  auto* c = static_cast<Chosen*>(chosen);
                  if (*c->act) (*c->act)(c->item);
                  return G_SOURCE_REMOVE;
                },
                new Chosen(*static_cast<Chosen*>(data)), [](gpointer chosen) { delete static_cast<Chosen*>(chosen); });
          }),
          new Chosen{&act_, item}, [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), row);
  }
  gtk_widget_show_all(menu_);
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
  background.start();
  gtk_main();
  return 0;
}

}  // namespace helper
