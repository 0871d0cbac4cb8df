// Apps as a person knows them: the desktop entry that a window belongs to,
// found by the GTK app id the window names, by its class or instance as an
// entry id, or by an entry's StartupWMClass; its name is the entry's
// (localised) name, else the window's class.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "x11/manager.hpp"

namespace helper::x11 {

struct App {
  std::string name;
  std::optional<std::string> id;  // the desktop entry's id, "….desktop"
};

// One lookup's worth of desktop entries: answers are kept for the windows
// of one list, and every entry is read at most once, when a class names
// no entry by its id.
class Apps {
 public:
  Apps() = default;
  ~Apps();
  Apps(const Apps&) = delete;
  Apps& operator=(const Apps&) = delete;

  App of(const Facts& window);

 private:
  std::optional<App> by_id(const std::string& id);
  std::optional<App> by_startup_class(const std::string& name);

  std::map<std::string, App> known_;  // by application id, instance and class
  bool read_all_ = false;
  std::vector<std::pair<std::string, App>> startup_classes_;
};

}  // namespace helper::x11
