// The link request's HTTP client: one POST with libcurl, trusting only the
// built-in root certificates, using the environment's proxy variables, and
// following a few redirects, each only to https or to loopback http.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace tillerd::linked {

struct HttpAnswer {
  long status = 0;
  std::string body;  // as received; may be any bytes
};

// POSTs `body` as application/json. On failure `unsent` tells whether the
// request could not be sent (no answer at all) or the answer broke off after
// its status came. `extra_roots` (PEM) adds to the built-in roots; only tests
// pass it.
Result<HttpAnswer> post_json(const std::string& url, const std::string& body, bool& unsent,
                             std::string_view extra_roots = {});

}  // namespace tillerd::linked
