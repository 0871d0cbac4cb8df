// The tray builds its GTK menu from the menu model: texts, order, enabled
// flags, images, subtitles and tool tips as the model has them, and a
// chosen item's action reaches the supervision after the menu's signal.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>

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

// Runs what the main loop has to do now, the tray's pending update among it.
void settle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// This process's resident memory, in MiB.
double resident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

struct Display {
  Display() {
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ready = gtk_init_check(nullptr, nullptr);
  }
  ~Display() {
    if (ready) gdk_display_close(gdk_display_get_default());
  }
  Xvfb xvfb;
  bool ready = false;
};

TEST(Tray, TheMenuIsTheModel) {
  Display display;
  ASSERT_TRUE(display.ready);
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
    tray.show(Look{"terminal", "Ostrel Computer", " 1", false, ""}, menu);
    settle();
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
    settle();
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], blocked);

    // A new model replaces the items; showing the same one again keeps them.
    Menu paused = menu;
    paused[7] = MenuItem::doing("Resume", Action::resume);
    tray.show(Look{"pause.circle", "Ostrel Computer", "", true, ""}, paused);
    settle();
    auto before = items(tray.menu());
    EXPECT_EQ(rows(tray.menu())[7].text, "Resume");
    tray.show(Look{"pause.circle", "Ostrel Computer", "", true, ""}, paused);
    settle();
    EXPECT_EQ(items(tray.menu()), before);

    // Fewer rows, and a row of another kind: the menu is the model still.
    Menu shorter = {MenuItem::label("Ostrel Computer: Paused"), MenuItem::doing("Open Ostrel", Action::openOstrel),
                    MenuItem::line(), MenuItem::doing("Quit Ostrel Computer", Action::quit)};
    tray.show(Look{"pause.circle", "Ostrel Computer", "", true, ""}, shorter);
    settle();
    shown = rows(tray.menu());
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[1], (Row{false, "Open Ostrel", true, "", ""}));
    EXPECT_TRUE(shown[2].separator);
    EXPECT_EQ(shown[3].text, "Quit Ostrel Computer");
    gtk_menu_item_activate(GTK_MENU_ITEM(items(tray.menu())[3]));
    settle();
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[1].action, Action::quit);
  }
}

// The menu changing on every report: what a change replaces is let go of.
TEST(Tray, RebuildsLetGoOfWhatTheyReplace) {
  Display display;
  ASSERT_TRUE(display.ready);
  Tray tray(HELPER_ICONS_DIR);
  auto menu = [](int i) {
    MenuItem terminal = MenuItem::doing("build " + std::to_string(i), Action::openTerminal);
    terminal.represented = "t1";
    if (i % 2) {
      terminal.image = Symbol{"exclamationmark.circle.fill", "Needs you"};
      terminal.subtitle = terminal.tooltip = "Deploy now?";
    }
    Menu m = {MenuItem::label(i % 2 ? "Ostrel Computer: Online" : "Ostrel Computer: Offline, trying again")};
    if (i % 3) m.push_back(MenuItem::line());
    m.push_back(terminal);
    m.push_back(MenuItem::doing("Quit Ostrel Computer", Action::quit));
    return m;
  };
  auto look = [](int i) {
    return Look{i % 2 ? "terminal" : "terminal.fill", "Ostrel Computer", i % 2 ? " 1" : "", i % 2 == 0,
                i % 2 ? "Ostrel Computer: Online\n1 terminal needs you" : "Ostrel Computer: Offline, trying again"};
  };
  for (int i = 0; i < 2000; ++i) {  // the first drawings and caches
    tray.show(look(i), menu(i));
    settle();
  }
  double before = resident();
  for (int i = 0; i < 10000; ++i) {
    tray.show(look(i), menu(i));
    settle();
  }
  double after = resident();
  std::printf("10000 menus and looks: %.1f MiB before, %.1f MiB after (%+.1f MiB)\n", before, after, after - before);
  EXPECT_LT(after - before, 10);
}

// GtkStatusIcon, the plain tray's icon, is deprecated in GTK 3 (GTK 4 has no tray).
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// A plain system tray has no room for the count beside the icon: the count
// is a badge on the symbol, and the state and the count are the tool tip.
TEST(Tray, APlainTrayIconShowsTheCountOnItAndTheStateInItsToolTip) {
  Display display;
  ASSERT_TRUE(display.ready);
  Tray tray(HELPER_ICONS_DIR);
  // Without a StatusNotifier host the indicator falls back to a plain icon.
  for (int i = 0; i < 200 && !tray.plain_icon(); ++i) {
    settle();
    g_usleep(50000);
  }
  ASSERT_TRUE(tray.plain_icon());
  Menu menu = {MenuItem::label("Ostrel Computer: Online")};
  // The colour in the badge's middle, as red, green, blue; and the picture.
  auto drawn = [&](const std::string& title, const std::string& tooltip) {
    tray.show(Look{"terminal", "Ostrel Computer", title, false, tooltip}, menu);
    settle();
    GdkPixbuf* picture = gtk_status_icon_get_pixbuf(tray.plain_icon());
    EXPECT_TRUE(picture);
    if (!picture) return std::make_pair(std::vector<int>{}, std::string());
    int size = gdk_pixbuf_get_width(picture);
    int x = static_cast<int>(size - size * 0.3), y = static_cast<int>(size * 0.3);
    const guchar* at = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                       x * gdk_pixbuf_get_n_channels(picture);
    // Off the digit: the badge's left edge, inside its ring.
    const guchar* edge = at - static_cast<int>(size * 0.22) * gdk_pixbuf_get_n_channels(picture);
    std::string pixels(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(picture)),
                       gdk_pixbuf_get_byte_length(picture));
    return std::make_pair(std::vector<int>{edge[0], edge[1], edge[2]}, pixels);
  };
  auto orange = std::vector<int>{0xe8, 0xa3, 0x17};

  auto two = drawn(" 2", "Ostrel Computer: Online\n2 terminals need you");
  EXPECT_EQ(two.first, orange) << "a badge";
  gchar* tip = gtk_status_icon_get_tooltip_text(tray.plain_icon());
  EXPECT_STREQ(tip, "Ostrel Computer: Online\n2 terminals need you");
  g_free(tip);

  auto one = drawn(" 1", "Ostrel Computer: Online\n1 terminal needs you");
  EXPECT_EQ(one.first, orange) << "a badge";
  EXPECT_NE(one.second, two.second) << "with another count on it";

  auto none = drawn("", "Ostrel Computer: Online");
  EXPECT_NE(none.first, orange) << "no badge";
  tip = gtk_status_icon_get_tooltip_text(tray.plain_icon());
  EXPECT_STREQ(tip, "Ostrel Computer: Online");
  g_free(tip);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace
}  // namespace helper::testing
