// Tools.open: which of url, path and app the agent gave, read as the
// person's desktop would take them, and handed to the platform to open.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "arguments/arguments.hpp"
#include "tools/tools.hpp"

namespace helper {

namespace {

// An address with a scheme (a letter, then letters, digits, "+", "-" or
// "."; then ":") whose every character may stand in an address: no blank,
// no control character, none of "<>\"\\^`{|}", and "%" only before two hex
// digits. Letters beyond ASCII are let through, as browsers take them.
bool address(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c >= 0x80) continue;
    if (c <= 0x20 || c == 0x7f || std::string_view("<>\"\\^`{|}").find(char(c)) != std::string_view::npos) {
      return false;
    }
    if (c == '%' && (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(url[i + 2])))) {
      return false;
    }
  }
  return true;
}

std::string home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (passwd* account = ::getpwuid(::geteuid()); account && account->pw_dir) return account->pw_dir;
  return "/";
}

// "~" and "~/…" are the home folder, "~name/…" that account's; any other
// path is as written.
std::string expanded(const std::string& path) {
  if (!path.starts_with('~')) return path;
  size_t slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  if (user.empty()) return home() + rest;
  passwd* account = ::getpwnam(user.c_str());
  if (!account || !account->pw_dir) return path;
  return account->pw_dir + rest;
}

}  // namespace

Tried<Done> Tools::open(Platform& platform, const tillerd::Json& arguments) {
  if (auto url = arguments::text(arguments, "url")) {
    if (!address(*url)) return ToolError{fmt::format("'{}' is not a web address.", *url)};
    if (auto opened = platform.open_address(*url); !opened) return opened.error();
    return Done{};
  }
  if (auto path = arguments::text(arguments, "path")) {
    std::error_code failed;
    std::filesystem::path file = std::filesystem::absolute(expanded(*path), failed);
    if (failed || path->empty() || !std::filesystem::exists(file, failed)) {
      return ToolError{fmt::format("There is no file at {}.", *path)};
    }
    if (auto opened = platform.open_file(file.string()); !opened) return opened.error();
    return Done{};
  }
  if (auto app = arguments::text(arguments, "app")) {
    bool by_name = app->find('.') == std::string::npos || app->ends_with(".app");
    // "Name.app" is how an app's folder is named elsewhere; the name is what is looked for.
    std::string named = app->ends_with(".app") ? app->substr(0, app->size() - 4) : *app;
    tillerd::Result<bool> found = platform.open_app(named, by_name ? AppBy::name : AppBy::id);
    if (!found) return found.error();
    if (!*found) return ToolError{fmt::format("There is no app '{}'.", *app)};
    return Done{};
  }
  return ToolError{"open needs a url, a path, or an app."};
}

}  // namespace helper
