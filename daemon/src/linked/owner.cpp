#include "linked/owner.hpp"

namespace tillerd::linked {

std::optional<Json> surfaces_reply(const Terminals&, const Json& message) {
  if (!message.is_object() || !message.contains("id")) return std::nullopt;
  return Json{{"jsonrpc", "2.0"},
              {"id", message["id"]},
              {"error", {{"code", -32000}, {"message", "there are no terminals here yet"}}}};
}

void session_opened(const Terminals&, Sender) {}

void session_ended(const Terminals&) {}

void computer_unlinked(const Terminals&) {}

}  // namespace tillerd::linked
