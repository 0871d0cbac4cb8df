// The tray builds its GTK menu from the menu model: texts, order, enabled
// flags, images, subtitles and tool tips as the model has them, and a
// chosen item's action reaches the supervision after the menu's signal.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>

#include "support/xvfb.hpp"
#include "tray/tray.hpp"

namespace helper::testing {
namespace {

struct Row {
  bool separator = false;
  std::string text;
  bool sensitive = false;
  std::string tooltip;
  std::string image;

  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << (row.separator ? "---" : row.text) << " sensitive=" << row.sensitive << " tooltip=" << row.tooltip
             << " image=" << row.image;
}

// What a widget and those inside it show: the label's text and the image's icon.
void look_inside(GtkWidget* widget, Row& row) {
  if (GTK_IS_LABEL(widget)) row.text = gtk_label_get_text(GTK_LABEL(widget));
  if (GTK_IS_IMAGE(widget)) {
    const gchar* name = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(widget), &name, nullptr);
    row.image = name ? name : "";
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) look_inside(GTK_WIDGET(c->data), row);
    g_list_free(children);
  }
}

std::vector<GtkWidget*> items(GtkWidget* menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return out;
}

std::vector<Row> rows(GtkWidget* menu) {
  std::vector<Row> out;
  for (GtkWidget* item : items(menu)) {
    Row row;
    row.separator = GTK_IS_SEPARATOR_MENU_ITEM(item);
    row.sensitive = gtk_widget_get_sensitive(item);
    if (gchar* tip = gtk_widget_get_tooltip_text(item)) {
      row.tooltip = tip;
      g_free(tip);
    }
    if (!row.separator) look_inside(item, row);
    out.push_back(row);
  }
  return out;
}

TEST(Tray, TheMenuIsTheModel) {
  Xvfb display;
  ::setenv("DISPLAY", display.display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  {
    Tray tray(HELPER_ICONS_DIR);
    std::vector<MenuItem> chosen;
    tray.bind([&](const MenuItem& item) { chosen.push_back(item); });

    MenuItem blocked = MenuItem::doing("deploy", Action::openTerminal);
    blocked.represented = "t2";
    blocked.image = Symbol{"exclamationmark.circle.fill", "Needs you"};
    blocked.subtitle = "Deploy now?";
    blocked.tooltip = "Deploy now?";
    MenuItem build = MenuItem::doing("build & <test>", Action::openTerminal);
    build.represented = "t1";
    Menu menu = {MenuItem::label("Ostrel Computer: Online"), MenuItem::line(), MenuItem::label("Terminals"), build,
                 blocked, MenuItem::line(), MenuItem::doing("Open Ostrel", Action::openOstrel),
                 MenuItem::doing("Pause", Action::pause), MenuItem::line(),
                 MenuItem::doing("Quit Ostrel Computer", Action::quit)};
    tray.show(Look{"terminal", "Ostrel Computer", " 1", false}, menu);
    std::vector<Row> expected = {
        {false, "Ostrel Computer: Online", false, "", ""},
        {true, "", false, "", ""},
        {false, "Terminals", false, "", ""},
        {false, "build & <test>", true, "", ""},
        {false, "deploy\nDeploy now?", true, "Deploy now?", "exclamationmark.circle.fill"},
        {true, "", true, "", ""},
        {false, "Open Ostrel", true, "", ""},
        {false, "Pause", true, "", ""},
        {true, "", true, "", ""},
        {false, "Quit Ostrel Computer", true, "", ""},
    };
    auto shown = rows(tray.menu());
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      Row want = expected[i];
      want.sensitive = want.separator ? shown[i].sensitive : want.sensitive;  // a separator's flag is GTK's own
      EXPECT_EQ(shown[i], want) << "row " << i;
    }

    // A chosen item's action arrives once the menu's signal is over, with the item as the model had it.
    gtk_menu_item_activate(GTK_MENU_ITEM(items(tray.menu())[4]));
    EXPECT_TRUE(chosen.empty());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], blocked);

    // A new model replaces the items; showing the same one again keeps them.
    Menu paused = menu;
    paused[7] = MenuItem::doing("Resume", Action::resume);
    tray.show(Look{"pause.circle", "Ostrel Computer", "", true}, paused);
    auto before = items(tray.menu());
    EXPECT_EQ(rows(tray.menu())[7].text, "Resume");
    tray.show(Look{"pause.circle", "Ostrel Computer", "", true}, paused);
    EXPECT_EQ(items(tray.menu()), before);
  }
  gdk_display_close(gdk_display_get_default());
}

}  // namespace
}  // namespace helper::testing
