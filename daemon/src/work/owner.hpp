// What the session asks of the terminal owner beyond the tools: answers to
// the person's "surfaces/" requests, and word of each session's opening and
// end, and of an unlink.
#pragma once

#include <optional>

#include "json.hpp"
#include "surfaces/sink.hpp"
#include "work/terminals.hpp"

namespace tillerd::work {

// The reply to a "surfaces/" request, or nothing when it has no `id`.
// Blocking: it may wait on the terminals.
std::optional<Json> surfaces_reply(const Terminals& terminals, const Json& message);

// A session opened: the terminals send their notifications to `sink`.
void session_opened(const Terminals& terminals, surfaces::Sink sink);
// The session ended: notifications stop.
void session_ended(const Terminals& terminals);
// The service unlinked this computer: terminals kept for it can go.
void computer_unlinked(const Terminals& terminals);

}  // namespace tillerd::work
