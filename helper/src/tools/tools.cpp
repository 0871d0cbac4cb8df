/*
 * Builds the descriptions of the tools the helper lists: each tool's name, its description and a
 * JSON Schema for its arguments, with read-only tools annotated. Each schema comes from a small
 * builder function in the anonymous namespace, made from helpers for integer, string and enum
 * properties. The settle_ms and screenshot properties that the settling tools take are defined
 * once in Tools::after and merged into the actions, window and open schemas by with_after; the
 * screenshot tool takes only settle_ms, since it always returns a picture. Both after and list
 * build their JSON once, on first call, as function-local statics and hand out references to them.
 */
#include "tools/tools.hpp"

namespace helper {

using tillerd::Json;

// Shared by with_after and by the screenshot schema, which picks out settle_ms by its key.
const Json& Tools::after() {
  static const Json value = {
      {"settle_ms",
       {{"type", "integer"},
        {"minimum", 0},
        {"description", "How long the screen must stay unchanged before the tool returns; 0 returns at once. Default 300."}}},
      {"screenshot", {{"type", "boolean"}, {"description", "Also return the settled screen. Default false."}}},
  };
  return value;
}

namespace {

// Takes the properties by value and adds each after key, overwriting any property of the same
// name; for example {"url", "path", "app"} gains settle_ms and screenshot, and the object keeps
// its keys in ascending order.
Json with_after(Json properties) {
  for (const auto& [name, schema] : Tools::after().items()) properties[name] = schema;
  return properties;
}

Json integer() { return Json{{"type", "integer"}}; }
Json integer(const char* description) { return Json{{"type", "integer"}, {"description", description}}; }
Json text() { return Json{{"type", "string"}}; }
Json text(const char* description) { return Json{{"type", "string"}, {"description", description}}; }
// The values become a JSON array under enum, so the schema accepts only those strings.
Json choice(std::initializer_list<const char*> values) { return Json{{"type", "string"}, {"enum", values}}; }

// There is no screenshot property here because this tool always returns the picture; minItems and
// maxItems hold region to four numbers, which tool_screenshot also checks before treating it as a
// region.
Json screenshot() {
  return {
      {"name", "screenshot"},
      {"description",
       "The Mac's main screen, once it has stopped changing. Positions in every tool are this image's pixels, which "
       "are the screen's points. With region, that part of the screen at full resolution and enlarged, to read small "
       "text; its positions are still the full screen's."},
      {"inputSchema",
       {{"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {{"settle_ms", Tools::after()["settle_ms"]},
          {"region",
           {{"type", "array"},
            {"items", integer()},
            {"minItems", 4},
            {"maxItems", 4},
            {"description", "[x0, y0, x1, y1], its top left and bottom right corners."}}}}}}},
      {"annotations", {{"readOnlyHint", true}}},
  };
}

// One element of the actions array: only type is required, and each other property is meant for
// the action types its description names, though the schema itself does not tie them to a type.
Json action() {
  return {
      {"type", "object"},
      {"required", {"type"}},
      {"additionalProperties", false},
      {"properties",
       {
           {"type", choice({"click", "move", "drag", "mouse_down", "mouse_up", "scroll", "type", "key", "hold_key",
                            "wait"})},
           {"x", integer("Where; a click without it is where the pointer is.")},
           {"y", integer()},
           {"to_x", integer("drag: where to let go.")},
           {"to_y", integer()},
           {"button", choice({"left", "right", "middle"})},
           {"count",
            {{"type", "integer"}, {"minimum", 1}, {"maximum", 3}, {"description", "click: 2 double-clicks, 3 triple-clicks."}}},
           {"modifiers",
            {{"type", "array"},
             {"items", text()},
             {"description", "click, drag, scroll: keys held meanwhile, such as shift or cmd."}}},
           {"direction", choice({"up", "down", "left", "right"})},
           {"amount",
            {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"description", "scroll: wheel clicks. Default 3."}}},
           {"text", text("type: the text; newlines press Return.")},
           {"keys",
            text("key, hold_key: such as Return or cmd+shift+t; key also takes a sequence, such as Down Down Return.")},
           {"repeat", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"description", "key: how many times."}}},
           {"duration_ms",
            {{"type", "integer"}, {"minimum", 0}, {"maximum", 60000}, {"description", "hold_key, wait."}}},
       }},
  };
}

// Between 1 and 20 actions per call; the lower bound matches the actions tool's own refusal of an
// empty list.
Json actions() {
  return {
      {"name", "actions"},
      {"description",
       "Does pointer and keyboard actions in order, at the screenshot's pixel positions, then waits for the screen to "
       "settle and says what happened and where the pointer is. Stops at the first that fails. Batch the steps you're "
       "sure of, such as click a field, type, and press Return, and ask for the screenshot at the end. Keys are named "
       "as xdotool names them, such as Return, Tab, or Escape, with cmd for the Command key, so cmd+s saves and cmd+Tab "
       "switches apps."},
      {"inputSchema",
       {{"type", "object"},
        {"required", {"actions"}},
        {"additionalProperties", false},
        {"properties", with_after({{"actions", {{"type", "array"}, {"minItems", 1}, {"maxItems", 20}, {"items", action()}}}})}}},
  };
}

// Takes no arguments, but without additionalProperties set to false, extra keys still pass the
// schema.
Json windows() {
  return {
      {"name", "windows"},
      {"description",
       "The app in front, and the windows on screen, front to back: each its id, app, title, and place on the screen."},
      {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}},
      {"annotations", {{"readOnlyHint", true}}},
  };
}

// Both window and action are required; x, y, width and height stay optional in the schema whatever
// the action is.
Json window() {
  return {
      {"name", "window"},
      {"description",
       "Changes a window: focus brings it and its app to the front, close closes it, minimize sends it to the Dock, "
       "fullscreen and unfullscreen, and float places it at x, y with width and height when given."},
      {"inputSchema",
       {{"type", "object"},
        {"required", {"window", "action"}},
        {"properties", with_after({
                           {"window", text("Its id, from windows.")},
                           {"action", choice({"focus", "close", "minimize", "fullscreen", "unfullscreen", "float"})},
                           {"x", integer()},
                           {"y", integer()},
                           {"width", integer()},
                           {"height", integer()},
                       })}}},
  };
}

// None of url, path and app is required here; Tools::open checks them in that order and refuses a
// call that has none.
Json open() {
  return {
      {"name", "open"},
      {"description",
       "Opens a web page in the default browser, a file in its app, or an app by its name, such as Numbers or Mail, "
       "and waits for its window to show."},
      {"inputSchema",
       {{"type", "object"},
        {"properties", with_after({
                           {"url", text()},
                           {"path", text()},
                           {"app", text("Its name, as in the Applications folder, or its bundle id.")},
                       })}}},
  };
}

// Like windows, this tool is read-only and takes no arguments.
Json context() {
  return {
      {"name", "context"},
      {"description",
       "What the person has in front of them, read from the app rather than the screen: the app, its focused window's "
       "title, the focused element's role, the selected text, and the web page's address or the document's path. "
       "Cheaper and exact where a screenshot is neither."},
      {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}},
      {"annotations", {{"readOnlyHint", true}}},
  };
}

}  // namespace

// The tools are listed in this order; lookup by name in call.cpp does not depend on it.
const Json& Tools::list() {
  // `open` alone is qualified: inside Tools it would name Tools::open.
  static const Json value = Json::array({screenshot(), actions(), windows(), window(), helper::open(), context()});
  return value;
}

}  // namespace helper
