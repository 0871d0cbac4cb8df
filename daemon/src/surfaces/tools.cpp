// Placeholder until the terminal tools stand.
#include "surfaces/tools.hpp"

namespace tillerd::surfaces {

Json tools() { return Json::array(); }

std::optional<Result<Json>> run(const std::shared_ptr<Surfaces>&, const std::string&, const Json&,
                                const std::string&) {
  return std::nullopt;
}

}  // namespace tillerd::surfaces
