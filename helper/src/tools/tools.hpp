// The six desktop tools: their definitions for tools/list, and their calls.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "tools/answer.hpp"
#include "json.hpp"
#include "tools/platform.hpp"

namespace helper {

struct Tools {
  // The definitions, in their order: screenshot, actions, windows, window,
  // open, context. Built once; the same value for every request.
  static const tillerd::Json& list();
  // The schema properties that the acting tools share: settle_ms, screenshot.
  static const tillerd::Json& after();
  // Runs one tool; never fails: a failure is an answer with `failed` set.
  static boost::asio::awaitable<Answer> call(Platform& platform, std::string name, tillerd::Json arguments);
};

}  // namespace helper
