#pragma once

#include "error.hpp"

namespace tillerd {
class Runtime;
}

namespace tillerd::linked {

// Keeps the session with the service until the computer is unlinked; only ends with an error.
Status connect(Runtime& runtime);

}  // namespace tillerd::linked
