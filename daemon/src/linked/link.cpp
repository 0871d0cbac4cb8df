#include "linked/link.hpp"

namespace tillerd::linked {

Status link(Runtime&, const std::string&, const std::string&, const std::optional<std::string>&) {
  return Error("link is not built yet");
}

}  // namespace tillerd::linked
