// Finding or starting the holder with a given program, so tests can start
// the real tillerd from a test binary; Held::reach uses this executable.
#pragma once

#include <memory>
#include <string>

#include "error.hpp"

namespace tillerd::held {

class Held;

Result<std::shared_ptr<Held>> reach_with(const std::string& key, const std::string& program);

}  // namespace tillerd::held
