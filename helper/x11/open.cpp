// Opening pages, files and apps with the person's own defaults, through
// GIO: the handler set for a page's scheme, the default app for a file's
// type, an app by its desktop entry. The launched app is the person's, not
// ours: it starts in a session of its own with default signals, no
// descriptor of ours but its standard input, output and error on the null
// device, and is left for init to reap, so it outlives the helper.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "x11/x11_platform.hpp"

namespace helper::x11 {

using tillerd::Error;
using tillerd::Result;
using tillerd::Status;

namespace {

template <class T>
struct Unref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// In the launched child, before it runs the app: only async-signal-safe calls.
void detach(gpointer) {
  ::setsid();
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

Error failed(GError* error, std::string what) {
  std::string message = error && error->message ? error->message : "unknown failure";
  g_clear_error(&error);
  return Error(message).context(std::move(what));
}

Status launch(GAppInfo* app, GList* uris, const std::string& display) {
  if (!G_IS_DESKTOP_APP_INFO(app)) return Error("the app has no desktop entry to start it from");
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return Error::last().context("couldn't open /dev/null");
  Ref<GAppLaunchContext> context(g_app_launch_context_new());
  if (!display.empty()) g_app_launch_context_setenv(context.get(), "DISPLAY", display.c_str());
  GError* error = nullptr;
  gboolean started = g_desktop_app_info_launch_uris_as_manager_with_fds(
      G_DESKTOP_APP_INFO(app), uris, context.get(), G_SPAWN_SEARCH_PATH, &detach, nullptr, nullptr, nullptr, null,
      null, null, &error);
  ::close(null);
  const char* name = g_app_info_get_name(app);
  if (!started) return failed(error, std::string("couldn't start ") + (name ? name : "the app"));
  return {};
}

// Opens `file` (a page address or a local file) with its default app.
Status open_with_default(GFile* file, const std::string& display) {
  GError* error = nullptr;
  Ref<GAppInfo> app(g_file_query_default_handler(file, nullptr, &error));
  char* uri = g_file_get_uri(file);
  std::string shown = uri ? uri : "";
  if (!app) {
    g_free(uri);
    return failed(error, "there is no app to open " + shown + " with");
  }
  GList* uris = g_list_append(nullptr, uri);
  Status launched = launch(app.get(), uris, display);
  g_list_free_full(uris, g_free);
  return launched;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The desktop entry with that id ("….desktop" or without), or, by name, the
// one whose name is that (its own first, else ignoring case).
Ref<GAppInfo> find_app(const std::string& app, AppBy by) {
  if (by == AppBy::id) {
    std::string id = app.ends_with(".desktop") ? app : app + ".desktop";
    if (id.find('/') != std::string::npos) return nullptr;
    return Ref<GAppInfo>(G_APP_INFO(g_desktop_app_info_new(id.c_str())));
  }
  Ref<GAppInfo> found;
  GList* all = g_app_info_get_all();
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (GList* item = all; item && !found; item = item->next) {
      auto* info = static_cast<GAppInfo*>(item->data);
      const char* name = g_app_info_get_name(info);
      if (!name) continue;
      if (pass == 0 ? app == name : lower(app) == lower(name)) {
        found.reset(static_cast<GAppInfo*>(g_object_ref(info)));
      }
    }
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

}  // namespace

Status X11::open_address(const std::string& url) {
  Ref<GFile> file(g_file_new_for_uri(url.c_str()));
  return open_with_default(file.get(), display_);
}

Status X11::open_file(const std::string& path) {
  Ref<GFile> file(g_file_new_for_path(path.c_str()));
  return open_with_default(file.get(), display_);
}

Result<bool> X11::open_app(const std::string& app, AppBy by) {
  Ref<GAppInfo> found = find_app(app, by);
  if (!found) return false;
  if (auto launched = launch(found.get(), nullptr, display_); !launched) return launched.error();
  return true;
}

}  // namespace helper::x11
