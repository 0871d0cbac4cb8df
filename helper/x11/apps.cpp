#include "x11/apps.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>

namespace helper::x11 {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

App app_of(GAppInfo* info) {
  App app;
  if (const char* name = g_app_info_get_name(info)) app.name = name;
  if (const char* id = g_app_info_get_id(info)) app.id = id;
  return app;
}

}  // namespace

Apps::~Apps() = default;

std::optional<App> Apps::by_id(const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
  GDesktopAppInfo* info = g_desktop_app_info_new((id + ".desktop").c_str());
  if (!info) return std::nullopt;
  std::optional<App> app;
  if (!g_desktop_app_info_get_is_hidden(info)) app = app_of(G_APP_INFO(info));
  g_object_unref(info);
  return app;
}

std::optional<App> Apps::by_startup_class(const std::string& name) {
  if (!read_all_) {
    read_all_ = true;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item; item = item->next) {
      auto* info = static_cast<GAppInfo*>(item->data);
      if (G_IS_DESKTOP_APP_INFO(info)) {
        if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info))) {
          startup_classes_.emplace_back(wm_class, app_of(info));
        }
      }
    }
    g_list_free_full(all, g_object_unref);
  }
  for (const auto& [wm_class, app] : startup_classes_) {
    if (wm_class == name) return app;
  }
  return std::nullopt;
}

App Apps::of(const Facts& window) {
  std::string key = window.application_id + "\n" + window.instance + "\n" + window.window_class;
  if (auto it = known_.find(key); it != known_.end()) return it->second;
  std::optional<App> app;
  for (const std::string& id : {window.application_id, window.window_class, window.instance,
                                lower(window.window_class), lower(window.instance)}) {
    if (!app) app = by_id(id);
  }
  for (const std::string& name : {window.window_class, window.instance}) {
    if (!app && !name.empty()) app = by_startup_class(name);
  }
  if (!app) app = App{!window.window_class.empty() ? window.window_class : window.instance, std::nullopt};
  known_[key] = *app;
  return *app;
}

}  // namespace helper::x11
