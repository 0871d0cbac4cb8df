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

  static MenuItem line() { return MenuItem{.separator = true, .enabled = false}; }
  static MenuItem label(std::string title) { return MenuItem{.title = std::move(title), .enabled = false}; }
  static MenuItem doing(std::string title, Action action) {
    return MenuItem{.title = std::move(title), .action = action};
  }
};

using Menu = std::vector<MenuItem>;

}  // namespace helper
