// The windows on screen as the tools see them, and changing one of them.
// The platform says which windows a person works in; this keeps those big
// enough to be windows rather than strips (40 × 40 points at least), and
// words every refusal as the sentence the agent reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json.hpp"
#include "platform/platform.hpp"
#include "platform/tool_error.hpp"

namespace helper {

struct Windows {
  // On screen, front to back; empty when the platform gives nothing.
  static std::vector<Window> list(Platform& platform);
  // {"id": decimal text, "app", "title", "x", "y", "width", "height"}, the
  // frame's numbers cut toward zero.
  static tillerd::Json json(const Window& window);
  // Carries out `action` ("focus", "close", "minimize", "fullscreen",
  // "unfullscreen", "float") on the listed window `id`; "float" reads
  // x, y, width and height from `frame` (the tool's arguments), each pair
  // only when both are whole numbers, and never makes the frame smaller than
  // a listed window. The change is asked for, not awaited.
  static Tried<Done> change(Platform& platform, uint32_t id, const std::string& action, const tillerd::Json& frame);
};

}  // namespace helper
