// MCP requests are answered in tasks on the runtime's workers (tool calls on
// its pool for blocking work); the person's "surfaces/" requests on the
// runtime's thread for them, one at a time and in order, so they never wait
// behind tool calls for a thread.
#include "linked/route.hpp"

#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json.hpp"
#include "linked/runtime.hpp"
#include "linked/sender.hpp"
#include "log.hpp"
#include "mcp/mcp.hpp"
#include "work/machine.hpp"
#include "work/owner.hpp"

namespace tillerd::linked {

namespace net = boost::asio;

void route(std::string_view data, const Sender& sender, const std::shared_ptr<work::Machine>& machine, Runtime& runtime) {
  auto parsed = json::parse(data);
  if (!parsed) {
    log::warn(log::target::linked, "unreadable message: {}", parsed.error().short_form());
    return;
  }
  Json message = std::move(*parsed);
  const Json* method = nullptr;
  if (message.is_object()) {
    auto m = message.find("method");
    if (m != message.end() && m->is_string()) method = &*m;
  }
  auto id = [&] {
    auto i = message.find("id");
    return i != message.end() ? *i : Json(nullptr);
  };
  if (method && *method == "desktop/join") {
    sender.send(Json{{"jsonrpc", "2.0"},
                     {"id", id()},
                     {"error", {{"code", -32000}, {"message", "This computer has no desktop to stream."}}}});
  } else if (method && *method == "desktop/used") {
    sender.send(Json{{"jsonrpc", "2.0"}, {"id", id()}, {"result", {{"used", false}}}});
  } else if (method && method->get_ref<const std::string&>().starts_with("surfaces/")) {
    // One thread takes them in the order they came, so they are answered
    // one at a time, in order, while the session reads and writes on.
    net::post(runtime.person(), [machine, sender, message = std::move(message)] {
      try {
        auto reply = work::surfaces_reply(machine->terminals(), message);
        if (reply) sender.send(std::move(*reply));  // dropped when the session is gone
      } catch (const std::exception& e) {
        log::warn(log::target::linked, "a terminal request failed: {}", e.what());
      }
    });
  } else {
    auto answer = [machine, sender, message = std::move(message)]() mutable -> net::awaitable<void> {
      try {
        auto reply = co_await mcp::respond(machine, std::move(message));
        if (reply) sender.send(std::move(*reply));  // dropped when the session is gone
      } catch (const std::exception& e) {
        log::warn(log::target::linked, "couldn't answer a request: {}", e.what());
      }
    };
    net::co_spawn(runtime.io(), std::move(answer), net::detached);
  }
}

}  // namespace tillerd::linked
