// The windows tool: the app in front, then one line per window on screen,
// front to back, with the same facts as structured content.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "tools/each_tool.hpp"
#include "tools/sentences.hpp"
#include "windows/windows.hpp"

namespace helper::tool {

namespace {

std::string line(const Window& window) {
  auto whole = [](double value) { return int64_t(std::trunc(value)); };
  std::string line = fmt::format("{}  {}", window.id, window.app);
  if (!window.title.empty()) line += fmt::format(" \u201c{}\u201d", window.title);
  line += fmt::format("  at ({}, {}), {}\u00d7{}", whole(window.frame.x), whole(window.frame.y),
                      whole(window.frame.width), whole(window.frame.height));
  return line;
}

}  // namespace

boost::asio::awaitable<Tried<Answer>> windows(Platform& platform, const tillerd::Json&) {
  std::string front = platform.front_app();
  std::vector<Window> listed = Windows::list(platform);
  std::string text = front + " is in front.\n";
  tillerd::Json described = tillerd::Json::array();
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) text += "\n";
    text += line(listed[i]);
    described.push_back(Windows::json(listed[i]));
  }
  if (!platform.screen_recording()) text += sentences::titles_hidden;
  co_return Answer{text, std::nullopt, tillerd::Json{{"front", front}, {"windows", described}}};
}

}  // namespace helper::tool
