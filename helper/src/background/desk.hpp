// What the supervision asks of the desktop: to show the status item, to
// open a page or the desktop app, and to end the application.
#pragma once

#include <string>

#include "background/menu.hpp"

namespace helper {

class Desk {
 public:
  virtual ~Desk() = default;
  // Shows the status item as `look`; `menu` is what its menu holds now.
  virtual void show(const Look& look, const Menu& menu) = 0;
  // Opens a web page in the person's browser.
  virtual void open_address(const std::string& address) = 0;
  // Opens the desktop app when it is installed; nothing otherwise.
  virtual void open_ostrel() = 0;
  // Ends the application.
  virtual void terminate() = 0;
};

}  // namespace helper
