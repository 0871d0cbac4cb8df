// The accessibility bus (AT-SPI): the element that has the keyboard focus
// in an app, its selected text, and the address of the web page it is in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace helper::x11 {

struct Focus {
  std::string role;  // the bus's role name, such as "text" or "push button"
  std::optional<std::string> selection;
  std::optional<std::string> url;
};

// The focused element of the app with process `pid`, within its window
// titled `title` when it has several; nothing when the bus cannot be
// reached or the app is not on it. The bus is the one at `address` (as the
// display names it to its apps) when that answers, else the one the session
// bus names.
std::optional<Focus> accessible_focus(const std::optional<std::string>& address, int32_t pid,
                                      const std::string& title);

}  // namespace helper::x11
