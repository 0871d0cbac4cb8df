// Placeholder until the person-side requests stand.
#include "surfaces/surfaces.hpp"

namespace tillerd::surfaces {

Result<Json> Surfaces::request(const std::string&, const Json&) {
  return Error("there are no terminals here yet");
}

}  // namespace tillerd::surfaces
