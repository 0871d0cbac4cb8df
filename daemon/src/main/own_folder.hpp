#pragma once

#include <string>

#include "error.hpp"

namespace tillerd::main {

// The per-user private folder: "ostrel-" and USER inside TMPDIR (else
// "/tmp"), made if needed, and accepted only as a real folder of the
// effective user, whose mode is then set to 0700. Looked up afresh on every
// call: nothing about it is kept.
Result<std::string> own_folder();

}  // namespace tillerd::main
