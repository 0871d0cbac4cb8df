#include "work/dispatch.hpp"

#include <fmt/format.h>

namespace tillerd::work {

Answer dispatch(const std::shared_ptr<shell::Shell>&, const linked::Terminals&, const std::string& name,
                const Json&, const std::optional<std::string>&) {
  return Answer::of_error(fmt::format("there is no tool '{}'", name));
}

Json list() { return Json::array(); }

}  // namespace tillerd::work
