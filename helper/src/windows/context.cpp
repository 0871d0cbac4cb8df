#include "windows/context.hpp"

#include <unigbrk.h>

namespace helper {

using tillerd::Json;

std::string Context::first_characters(const std::string& text, size_t most) {
  const auto* start = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = start + text.size();
  const uint8_t* at = start;
  for (size_t n = 0; n < most && at != nullptr && at < end; ++n) at = u8_grapheme_next(at, end);
  if (at == nullptr) at = end;
  return text.substr(0, size_t(at - start));
}

Json Context::front(Platform& platform) {
  Front front = platform.front();
  Json context = Json::object();
  if (!front.app && !front.pid) return context;
  context["app"] = front.app.value_or("");
  if (front.pid) context["pid"] = *front.pid;
  if (front.bundle_id) context["bundleId"] = *front.bundle_id;
  if (!platform.accessibility()) return context;
  if (front.window && !front.window->empty()) context["window"] = *front.window;
  if (front.url) context["url"] = *front.url;
  if (front.focused) context["focused"] = *front.focused;
  if (front.selection && !front.selection->empty()) {
    context["selection"] = first_characters(*front.selection, most_selected);
  }
  return context;
}

}  // namespace helper
