// The status item and its menu as plain data: what the desktop shows, with
// the texts, symbols, order and actions the person sees, and nothing of any
// toolkit. The tray turns them into widgets.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace helper {

// The image of the status item.
struct Look {
  std::string symbol;       // "terminal", "terminal.fill", "pause.circle"
  std::string description;  // its accessible description
  std::string title;        // beside the image: "" or " 2"
  bool dimmed = false;      // the item looks disabled
  // The state and the count in words, for a tray that shows a tool tip
  // and no title: "Ostrel Computer: Online", then "2 terminals need you".
  std::string tooltip;

  bool operator==(const Look&) const = default;
};

enum class Action { none, openTerminal, openOstrel, pause, resume, quit };

struct Symbol {
  std::string name;         // "exclamationmark.circle.fill"
  std::string description;  // "Needs you"

  bool operator==(const Symbol&) const = default;
};

struct MenuItem {
  bool separator = false;
  std::string title;
  bool enabled = true;
  Action action = Action::none;
  std::optional<std::string> represented;  // openTerminal: the terminal's id
  std::optional<Symbol> image;
  std::optional<std::string> subtitle;
  std::optional<std::string> tooltip;

  bool operator==(const MenuItem&) const = default;

  // A separator; a disabled line of text; an item that does something.
  static MenuItem line() {
    MenuItem item;
    item.separator = true;
    item.enabled = false;
    return item;
  }
  static MenuItem label(std::string title) {
    MenuItem item;
    item.title = std::move(title);
    item.enabled = false;
    return item;
  }
  static MenuItem doing(std::string title, Action action) {
    MenuItem item;
    item.title = std::move(title);
    item.action = action;
    return item;
  }
};

using Menu = std::vector<MenuItem>;

}  // namespace helper
