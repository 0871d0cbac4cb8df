// Opening a session's connection over TLS (resolve, connect, TLS and
// WebSocket handshakes), built apart from the rest of serve_tls.cpp: it is
// the heaviest part of the session to compile.
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "linked/serve_stream.hpp"

namespace tillerd::linked::serving {

using Secure = beast::ssl_stream<beast::tcp_stream>;
template net::awaitable<std::optional<Result<Ended>>> open(std::shared_ptr<Link<Secure>>, const Endpoint&,
                                                           const std::string&, const Timing&);

}  // namespace tillerd::linked::serving
