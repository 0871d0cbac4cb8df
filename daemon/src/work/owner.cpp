/*
 * Links the session to the terminal owner. surfaces_reply turns a person's JSON-RPC request into a
 * reply, and the three session hooks forward to Terminals.
 */
#include "work/owner.hpp"

namespace tillerd::work {

std::optional<Json> surfaces_reply(const Terminals& terminals, const Json& message) {
  // Non-objects and notifications (no id) get no reply.
  if (!message.is_object() || !message.contains("id")) return std::nullopt;
  auto method = message.find("method");
  auto params = message.find("params");
  // A missing or non-string method goes on as an empty string, and missing params as null.
  auto answer = terminals.request(method != message.end() && method->is_string() ? method->get<std::string>() : "",
                                  params != message.end() ? *params : Json(nullptr));
  // Failures become JSON-RPC error -32000, carrying the error's short form.
  if (!answer) {
    return Json{{"jsonrpc", "2.0"},
                {"id", message["id"]},
                {"error", {{"code", -32000}, {"message", answer.error().short_form()}}}};
  }
  return Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", std::move(*answer)}};
}

void session_opened(const Terminals& terminals, surfaces::Sink sink) { terminals.connected(std::move(sink)); }

void session_ended(const Terminals& terminals) { terminals.disconnected(); }

void computer_unlinked(const Terminals& terminals) { terminals.unlinked(); }

}  // namespace tillerd::work
