// `tillerd link`: describe this computer, send the description with a
// one-time link code to the service, and save the credentials it answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "work/about.hpp"

namespace tillerd {
class Runtime;
}

namespace tillerd::linked {

// The service's answer to a link request.
struct Linked {
  std::string computer;
  std::string token;
  std::string organization;
};

// Registers this computer with the service by a link code, saves the
// credentials and prints one line saying so.
Status link(Runtime& runtime, const std::string& server, const std::string& code,
            const std::optional<std::string>& name);

// The same, with extra trusted roots (PEM) for tests.
Status link_trusting(const std::string& server, const std::string& code, const std::optional<std::string>& name,
                     std::string_view extra_roots);

// The request body: {arch, code, name, offers, os, shell}.
Json link_request(const work::About& about, const std::string& code);

// Reads the service's answer from its HTTP status and body text.
Result<Linked> linked(long status, std::string_view body);

}  // namespace tillerd::linked
