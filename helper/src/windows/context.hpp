// What is in front of the person, as the context tool gives it: a JSON
// object of the facts that are known, each under its key.
#pragma once

#include <cstddef>
#include <string>

#include "json.hpp"
#include "platform/platform.hpp"

namespace helper {

struct Context {
  // "app", "pid", "bundleId", "window", "url", "focused", "selection", each
  // when known; empty when no app is in front. Without accessibility only
  // the app's own facts are given, as nothing else may be read then.
  static tillerd::Json front(Platform& platform);

  // The first `most` user-perceived characters of UTF-8 `text`.
  static std::string first_characters(const std::string& text, size_t most);

  static constexpr size_t most_selected = 4000;
};

}  // namespace helper
