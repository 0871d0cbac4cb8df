#include "linked/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tillerd::linked {
namespace {

struct Authority {
  std::string text;  // without user information
  std::string host;
  std::string port;  // empty when not given
};

// The authority of "scheme://authority/rest", and where the rest begins.
Result<Authority> authority_of(std::string_view url, size_t start, size_t& rest) {
  // The authority ends at the first "/", "?" or "#" after the scheme, or at the end of the text.
  rest = url.find_first_of("/?#", start);
  if (rest == std::string_view::npos) rest = url.size();
  std::string_view text = url.substr(start, rest - start);
  // User information is dropped up to the last "@", so "u@p@host:1" gives "host:1".
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  Authority a{std::string(text), {}, {}};
  // A bracketed IPv6 host keeps its colons: "[::1]:8080" gives host "::1" and port "8080".
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return Error(fmt::format("{} has an unclosed [ in its host", url));
    a.host = text.substr(1, close - 1);
    auto after = text.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return Error(fmt::format("{} has text after its host", url));
      a.port = after.substr(1);
    }
  } else {
    // Otherwise the first colon splits the host from the port; with no colon the whole text is the
    // host.
    auto colon = text.find(':');
    a.host = text.substr(0, colon);
    if (colon != std::string_view::npos) a.port = text.substr(colon + 1);
  }
  if (a.host.empty()) return Error(fmt::format("{} names no host", url));
  // An empty port is accepted and later means the default; any other character than a digit is
  // refused.
  if (!a.port.empty() && !std::all_of(a.port.begin(), a.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error(fmt::format("{} has a port that is not a number", url));
  }
  return a;
}

}  // namespace

bool loopback(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, lower.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, lower.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

Error not_loopback(std::string_view address) {
  return Error(fmt::format(
      "http:// sends the token in the clear, so it is only for this computer's own addresses "
      "(localhost, 127.0.0.0/8, ::1): use https:// for {}",
      address));
}

Result<std::string> connect_url(const std::string& server) {
  std::string url;
  if (server.starts_with("https://")) {
    url = "wss://" + server.substr(8);
  } else if (server.starts_with("http://")) {
    url = "ws://" + server.substr(7);
  } else {
    return Error(fmt::format("the server should start with https:// or http://, not {}", server));
  }
  while (url.ends_with('/')) url.pop_back();
  url += "/api/computers/connect";
  if (url.starts_with("ws://")) {
    size_t rest = 0;
    auto a = authority_of(url, 5, rest);
    if (!a) return std::move(a).error();
    if (!loopback(a->host)) return not_loopback(server);
  }
  return url;
}

Result<Endpoint> endpoint(std::string_view url) {
  Endpoint e;
  size_t start = 0;
  if (url.starts_with("wss://")) {
    e.tls = true;
    start = 6;
  } else if (url.starts_with("ws://")) {
    start = 5;
  } else {
    return Error(fmt::format("{} is no WebSocket address", url));
  }
  size_t rest = 0;
  auto a = authority_of(url, start, rest);
  if (!a) return std::move(a).error();
  e.host = a->host;
  // With no port written, wss uses 443 and ws uses 80.
  e.port = a->port.empty() ? (e.tls ? "443" : "80") : a->port;
  e.host_header = a->text;
  e.target = std::string(url.substr(rest));
  // A fragment is cut from the target, while the query is kept.
  if (auto hash = e.target.find('#'); hash != std::string::npos) e.target.erase(hash);
  // A target that does not begin with "/" gets one, so an empty rest becomes "/" and "?a=1"
  // becomes "/?a=1".
  if (e.target.empty() || e.target.front() != '/') e.target.insert(0, "/");
  return e;
}

}  // namespace tillerd::linked
