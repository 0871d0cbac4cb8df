#include "held/hold.hpp"

namespace tillerd::held {

Status hold(const std::optional<std::string>&) { return Error("hold is not built yet"); }

}  // namespace tillerd::held
