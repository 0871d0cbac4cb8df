#include "linked/in_terminal.hpp"

namespace tillerd::linked {

// Not built yet: the call goes on to the hidden shell.
std::optional<work::Answer> in_terminal(const std::shared_ptr<shell::Shell>&, const Terminals&, const std::string&,
                                        const Json&) {
  return std::nullopt;
}

}  // namespace tillerd::linked
