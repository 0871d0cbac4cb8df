// Tools.call: runs a tool by its exact name and turns any failure into a
// failed answer.
#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "tools/each_tool.hpp"
#include "tools/tools.hpp"

namespace helper {

namespace {

// A tool that ends soon by itself, whoever waits for it.
template <boost::asio::awaitable<Tried<Answer>> (*tool)(Platform&, const tillerd::Json&)>
boost::asio::awaitable<Tried<Answer>> to_its_end(Platform& platform, const tillerd::Json& arguments, std::stop_token) {
  // The stop token is dropped, so the tool runs to its end even after the caller has gone; only
  // actions is registered directly and can stop early.
  return tool(platform, arguments);
}

// Searched by exact, case-sensitive name in a linear scan, and the first matching entry wins.
constexpr std::pair<std::string_view, tool::Call> table[] = {
    {"screenshot", &to_its_end<tool::screenshot>}, {"actions", &tool::actions},
    {"windows", &to_its_end<tool::windows>},       {"window", &to_its_end<tool::window>},
    {"open", &to_its_end<tool::open>},             {"context", &to_its_end<tool::context>},
};

}  // namespace

boost::asio::awaitable<Tried<Answer>> Tools::run(Platform& platform, std::string name, tillerd::Json arguments,
                                                 std::stop_token caller) {
  for (const auto& [known, call] : table) {
    if (known == name) co_return co_await call(platform, arguments, caller);
  }
  // An unknown name is a ToolError, so the agent receives it as a failed answer rather than as a
  // platform error.
  co_return ToolError{fmt::format("There is no tool '{}'.", name)};
}

boost::asio::awaitable<Answer> Tools::call(Platform& platform, std::string name, tillerd::Json arguments,
                                           std::stop_token caller) {
  Tried<Answer> tried = co_await run(platform, std::move(name), std::move(arguments), std::move(caller));
  if (auto* answer = std::get_if<Answer>(&tried)) co_return std::move(*answer);
  if (auto* refusal = std::get_if<ToolError>(&tried)) co_return Answer::failure(std::move(refusal->message));
  // With Answer and ToolError ruled out, the variant holds the platform's error, which is reported
  // in its short form.
  co_return Answer::failure(std::get<tillerd::Error>(tried).short_form());
}

}  // namespace helper
