// One session over the stream its address asks for: plain TCP, or TLS that
// trusts the built-in roots (and a test's extra ones). Each lives in a file
// of its own, since each builds the whole WebSocket stack for its stream.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "linked/address.hpp"
#include "linked/config.hpp"
#include "linked/session.hpp"

namespace tillerd {
class Runtime;
}

namespace tillerd::work {
class Machine;
}

namespace tillerd::linked {

// Opens the connection to `to`, sending `header` as its Authorization, and
// serves the session to its end. Resets `backoff` to the first wait when the
// connection opens.
boost::asio::awaitable<Result<Ended>> serve_plain(const Endpoint& to, const std::string& header, const Config& config,
                                                  std::shared_ptr<work::Machine> machine, Duration& backoff,
                                                  Runtime& runtime, const SessionSetup& setup);
boost::asio::awaitable<Result<Ended>> serve_tls(const Endpoint& to, const std::string& header, const Config& config,
                                                std::shared_ptr<work::Machine> machine, Duration& backoff,
                                                Runtime& runtime, const SessionSetup& setup);

}  // namespace tillerd::linked
