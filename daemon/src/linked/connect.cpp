#include "linked/connect.hpp"

#include "linked/config.hpp"

namespace tillerd::linked {

Status connect(Runtime&) {
  auto config = load();
  if (!config) return std::move(config).error();
  return Error("connect is not built yet");
}

}  // namespace tillerd::linked
