// The status item on a Linux desktop: an Ayatana AppIndicator (the
// StatusNotifier item current desktops show, or a plain system-tray icon
// where no StatusNotifier host runs), with a GTK menu built from the menu
// model. The only code that includes GTK headers.
#pragma once

#include <functional>
#include <string>

#include "background/desk.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace helper {

class Tray final : public Desk {
 public:
  // The desktop entry under which the desktop app is installed.
  static constexpr const char* desktop_entry = "ostrel.desktop";

  // `icons`: the folder of the status symbols, one SVG file a symbol.
  explicit Tray(const std::string& icons);
  ~Tray() override;
  // What a chosen menu item does; called on the main loop, never inside
  // the menu's own signal.
  void bind(std::function<void(const MenuItem&)> act) { act_ = std::move(act); }

  // The menu as built now.
  GtkWidget* menu() const { return menu_; }

  void show(const Look& look, const Menu& menu) override;
  void open_address(const std::string& address) override;
  void open_ostrel() override;
  void terminate() override;

 private:
  void rebuild(const Menu& menu);
  // The icon file of `look` with its title drawn on it as a badge, for a
  // plain system-tray icon, which has no room for a label.
  std::string badged(const Look& look);

  std::string icons_;
  std::string badges_;  // a private folder of badged icons, made when first needed
  AppIndicator* indicator_;
  GtkWidget* menu_;
  bool hosted_ = false;  // a StatusNotifier host shows the item, label and all
  Look look_;
  Menu shown_;
  std::function<void(const MenuItem&)> act_;
};

// Runs menu-bar mode until the person quits; the exit status.
int run_background();

}  // namespace helper
