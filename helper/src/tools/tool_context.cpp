// The context tool: what is in front of the person, one "key: value" line
// per fact in key order, and the same facts as structured content.
#include <string>

#include "tools/each_tool.hpp"
#include "tools/sentences.hpp"
#include "windows/context.hpp"

namespace helper::tool {

boost::asio::awaitable<Tried<Answer>> context(Platform& platform, const tillerd::Json&) {
  tillerd::Json facts = Context::front(platform);
  std::string text;
  // The object keeps its keys in ascending order.
  for (const auto& [key, value] : facts.items()) {
    if (!text.empty()) text += "\n";
    text += key + ": " + (value.is_string() ? value.get<std::string>() : value.dump());
  }
  if (!platform.accessibility()) text += (text.empty() ? "" : "\n") + std::string(sentences::accessibility);
  co_return Answer{text, std::nullopt, facts};
}

}  // namespace helper::tool
