// Service addresses: the WebSocket address made from the configured server,
// its parts for opening a connection, and the rule that keeps link codes,
// tokens and tool calls off the network in the clear: plain http:// (and so
// ws://) only to this computer's own loopback addresses.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace tillerd::linked {

// Where to open a WebSocket.
struct Endpoint {
  bool tls = false;         // wss://
  std::string host;         // name or address, IPv6 without brackets
  std::string port;         // "443" or "80" when the address names none
  std::string host_header;  // the authority as written, for the Host header
  std::string target;       // path and query, beginning with "/"
};

// "https://x" -> "wss://x/api/computers/connect" ("http" -> "ws"); refuses
// other schemes, and plain http to hosts other than loopback ones.
Result<std::string> connect_url(const std::string& server);

// The parts of a ws:// or wss:// address.
Result<Endpoint> endpoint(std::string_view url);

// localhost, 127.0.0.0/8 and ::1 (IPv6 without brackets).
bool loopback(std::string_view host);

// The error for a plain-http address whose host is not loopback.
Error not_loopback(std::string_view address);

}  // namespace tillerd::linked
