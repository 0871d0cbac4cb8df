// Key names, modifier names and chords.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "input/input.hpp"

namespace helper {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

}  // namespace

// The names an agent knows from xdotool, lower-cased, with a few the Mac
// knows its keys by; each to the X keysym it presses.
const std::map<std::string, std::string>& Input::keyCodes() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> names;
    for (char c = 'a'; c <= 'z'; ++c) names[std::string(1, c)] = std::string(1, c);
    for (char c = '0'; c <= '9'; ++c) names[std::string(1, c)] = std::string(1, c);
    const std::pair<const char*, const char*> others[] = {
        {"equal", "equal"},         {"=", "equal"},
        {"minus", "minus"},         {"-", "minus"},
        {"bracketright", "bracketright"}, {"]", "bracketright"},
        {"bracketleft", "bracketleft"},   {"[", "bracketleft"},
        {"apostrophe", "apostrophe"},     {"'", "apostrophe"},
        {"semicolon", "semicolon"}, {";", "semicolon"},
        {"backslash", "backslash"}, {"\\", "backslash"},
        {"comma", "comma"},         {",", "comma"},
        {"slash", "slash"},         {"/", "slash"},
        {"period", "period"},       {".", "period"},
        {"grave", "grave"},         {"`", "grave"},
        {"return", "Return"},       {"enter", "Return"},
        {"tab", "Tab"},
        {"space", "space"},         {" ", "space"},
        {"backspace", "BackSpace"},
        {"escape", "Escape"},       {"esc", "Escape"},
        {"kp_enter", "KP_Enter"},
        {"help", "Help"},           {"insert", "Insert"},
        {"delete", "Delete"},
        {"home", "Home"},
        {"page_up", "Prior"},       {"prior", "Prior"},
        {"end", "End"},
        {"page_down", "Next"},      {"next", "Next"},
        {"left", "Left"},           {"right", "Right"},
        {"down", "Down"},           {"up", "Up"},
    };
    for (const auto& [name, keysym] : others) names[name] = keysym;
    for (int n = 1; n <= 12; ++n) names[fmt::format("f{}", n)] = fmt::format("F{}", n);
    return names;
  }();
  return table;
}

Tried<unsigned> Input::modifierFlags(const std::vector<std::string>& names) {
  unsigned flags = 0;
  for (const std::string& name : names) {
    std::string key = lower(name);
    // The Command key's shortcuts are Control's on Linux, so cmd+s saves.
    if (key == "cmd" || key == "command" || key == "ctrl" || key == "control") flags |= Modifier::control;
    else if (key == "super" || key == "meta") flags |= Modifier::super;
    else if (key == "shift") flags |= Modifier::shift;
    else if (key == "alt" || key == "option" || key == "opt") flags |= Modifier::alt;
    else if (key == "fn") continue;  // no such key to press here
    else return ToolError{fmt::format("There is no modifier '{}'.", name)};
  }
  return flags;
}

Tried<Chord> Input::chord(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t plus; (plus = text.find('+', start)) != std::string::npos; start = plus + 1) {
    pieces.push_back(text.substr(start, plus - start));
  }
  std::string key = text.substr(start);
  if (key.empty()) return ToolError{fmt::format("'{}' names no key.", text)};
  const auto& table = keyCodes();
  auto found = table.find(lower(key));
  if (found == table.end()) found = table.find(key);
  if (found == table.end()) return ToolError{fmt::format("There is no key '{}'.", key)};
  Tried<unsigned> flags = modifierFlags(pieces);
  if (auto* refusal = std::get_if<ToolError>(&flags)) return *refusal;
  return Chord{found->second, std::get<unsigned>(flags)};
}

Button Input::mouseButton(const std::optional<std::string>& name) {
  if (name == "right") return Button::right;
  if (name == "middle") return Button::middle;
  return Button::left;
}

}  // namespace helper
