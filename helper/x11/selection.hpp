// The PRIMARY selection: the text a person last selected in any X client,
// asked of the client that owns it.
#pragma once

#include <optional>
#include <string>

#include "x11/manager.hpp"

namespace helper::x11 {

// The window that owns PRIMARY, when some client does.
std::optional<xcb_window_t> primary_owner(Managed& x);

// The selection's text as UTF-8, when its owner gives it as UTF-8 or
// Latin-1 text, answering each request within a second; of a selection
// given in pieces, at most its first MiB.
std::optional<std::string> primary_text(Managed& x);

}  // namespace helper::x11
