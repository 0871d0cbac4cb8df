// The six tools, one function each, chosen by name in call.cpp. Each reads
// the arguments it knows (tools/arguments.hpp) and fails with a ToolError
// for the agent, or with the platform's error. `actions`, the one tool
// that goes on for long, also stops when its caller has gone.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json.hpp"
#include "platform/platform.hpp"
#include "platform/tool_error.hpp"
#include "tools/answer.hpp"

namespace helper::tool {

using Call = boost::asio::awaitable<Tried<Answer>> (*)(Platform& platform, const tillerd::Json& arguments,
                                                       std::stop_token caller);

boost::asio::awaitable<Tried<Answer>> screenshot(Platform& platform, const tillerd::Json& arguments);
boost::asio::awaitable<Tried<Answer>> actions(Platform& platform, const tillerd::Json& arguments,
                                              std::stop_token caller);
boost::asio::awaitable<Tried<Answer>> windows(Platform& platform, const tillerd::Json& arguments);
boost::asio::awaitable<Tried<Answer>> window(Platform& platform, const tillerd::Json& arguments);
boost::asio::awaitable<Tried<Answer>> open(Platform& platform, const tillerd::Json& arguments);
boost::asio::awaitable<Tried<Answer>> context(Platform& platform, const tillerd::Json& arguments);

}  // namespace helper::tool
