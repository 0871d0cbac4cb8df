// The public root certificates tillerd trusts: a PEM bundle compiled into the
// binary (daemon/certs/roots.pem, made by scripts/make-roots). The system's
// own trust store is never read, and nothing at run time can add to this set.
#pragma once

#include <string_view>

namespace tillerd::linked {

std::string_view roots_pem();

}  // namespace tillerd::linked
