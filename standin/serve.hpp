// One accepted connection to the stand-in, served to its end: over plain
// TCP, or after a TLS handshake. Each lives in a file of its own, since each
// builds the whole HTTP and WebSocket stack for its stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "state.hpp"

namespace standin {

net::awaitable<void> serve_plain(Service::Inner* service, tcp::socket socket, const Options* options);
net::awaitable<void> serve_tls(Service::Inner* service, tcp::socket socket, const Options* options);

}  // namespace standin
