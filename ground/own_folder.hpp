#pragma once

#include <string>

#include "error.hpp"

namespace tillerd {

// The per-user private folder: "ostrel-" and the user's name inside TMPDIR
// (else "/tmp"), made if needed, and accepted only as a real folder of the
// effective user, whose mode is then set to 0700. Looked up afresh on every
// call: nothing about it is kept.
Result<std::string> own_folder();

// The user's name for that folder: USER when it holds a name (set, not
// empty, UTF-8); else the effective user's name in the user database, so a
// daemon started without USER does not share "ostrel-" with every other
// user; empty when the database has none either.
std::string user_name();

}  // namespace tillerd
