#include "windows/context.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace helper {

using tillerd::Json;

// Extended grapheme clusters, as ICU finds them in the UTF-8 itself (its
// offsets are byte offsets then).
std::string Context::first_characters(const std::string& text, size_t most) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> utf8(
      utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status), &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> characters(
      ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status), &ubrk_close);
  if (U_FAILURE(status)) return text.substr(0, most);
  ubrk_setUText(characters.get(), utf8.get(), &status);
  if (U_FAILURE(status)) return text.substr(0, most);
  int32_t at = ubrk_first(characters.get());
  for (size_t n = 0; n < most; ++n) {
    int32_t next = ubrk_next(characters.get());
    if (next == UBRK_DONE) return text;
    at = next;
  }
  return text.substr(0, size_t(at));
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
