// The status item on a Linux desktop: an Ayatana AppIndicator (the
// StatusNotifier item current desktops show) or, where no StatusNotifier
// host runs, a plain system-tray icon of our own, with a GTK menu built from
// the menu model. The only code that includes GTK headers.
//
// A plain system tray shows no label beside the icon, so there the count
// of terminals that need the person is drawn on the symbol as a badge, and
// the state and the count are the icon's tool tip.
//
// What the model asks for is shown once the main loop is idle: a daemon
// that reports many times in a row costs one update, not one each.
#pragma once

#include <functional>
#include <string>

#include "background/desk.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace helper {

class Tray final : public Desk {
 public:
  // The desktop entry under which the desktop app is installed.
  static constexpr const char* desktop_entry = "ostrel.desktop";

  // `icons`: the folder of the status symbols, one SVG file a symbol.
  explicit Tray(const std::string& icons);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  // What a chosen menu item does; called on the main loop, never inside
  // the menu's own signal.
  void bind(std::function<void(const MenuItem&)> act) { act_ = std::move(act); }

  // The menu as built now.
  GtkWidget* menu() const { return menu_; }
  // The plain system-tray icon; nothing while a StatusNotifier host shows the item.
  GtkStatusIcon* plain_icon() const { return plain_; }

  void show(const Look& look, const Menu& menu) override;
  void open_address(const std::string& address) override;
  void open_ostrel() override;
  void terminate() override;

  // Called by the indicator when no StatusNotifier host is there (the
  // icon it returns is the indicator's until it gives it back), and when
  // one comes.
  GtkStatusIcon* make_plain_icon();
  void drop_plain_icon(GtkStatusIcon* icon);

 private:
  // Shows what `show` was last asked for.
  void update();
  void rebuild(const Menu& menu);
  // The plain icon's picture of the look at `size` pixels: the symbol,
  // with the count on it as a badge.
  void draw_plain(int size);

  std::string icons_;
  AppIndicator* indicator_;
  GtkWidget* menu_;
  GtkStatusIcon* plain_ = nullptr;
  unsigned idle_ = 0;  // the pending update, 0 when none
  Look wanted_look_;
  Menu wanted_menu_;
  Look look_;
  Menu shown_;
  std::function<void(const MenuItem&)> act_;
};

// Runs menu-bar mode until the person quits, or until SIGTERM, SIGINT or
// SIGHUP ends it as Quit does; the exit status (128 and the signal's
// number after a signal).
int run_background();

}  // namespace helper
