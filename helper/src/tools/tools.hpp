// The six desktop tools: their definitions for tools/list, and their calls.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tools/answer.hpp"
#include "json.hpp"
#include "platform/platform.hpp"
#include "platform/tool_error.hpp"

namespace helper {

struct Tools {
  // The definitions, in their order: screenshot, actions, windows, window,
  // open, context. Built once; the same value for every request.
  static const tillerd::Json& list();
  // The schema properties that the acting tools share: settle_ms, screenshot.
  static const tillerd::Json& after();
  // Runs one tool; never fails: a failure is an answer with `failed` set.
  // `caller` is asked to stop once nobody waits for the answer: an action
  // list then stops at its next event and lets go of what it holds.
  static boost::asio::awaitable<Answer> call(Platform& platform, std::string name, tillerd::Json arguments,
                                             std::stop_token caller = {});
  // The end of every acting tool: waits for the screen to settle (since
  // `before`, a thumbnail taken before acting), then says whether it changed
  // after `text`, with the settled screen's picture when asked for.
  static boost::asio::awaitable<Tried<Answer>> settled(Platform& platform, const tillerd::Json& arguments,
                                                       std::optional<std::string> before, std::string text);
  // Opens the arguments' "url" (a web page, with the person's handler for
  // its scheme), else "path" (a file or folder, with its default app), else
  // "app" (by name, or by id when it has a "." and does not end in ".app").
  // Does not wait for what it opened.
  static Tried<Done> open(Platform& platform, const tillerd::Json& arguments);
  // Runs one tool by its exact name; an unknown name is a ToolError.
  static boost::asio::awaitable<Tried<Answer>> run(Platform& platform, std::string name, tillerd::Json arguments,
                                                   std::stop_token caller = {});
};

}  // namespace helper
