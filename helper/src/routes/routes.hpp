// Every request the local HTTP server reads: the bearer-token check, the
// small route table, and the MCP endpoint (JSON-RPC 2.0 over single POST
// requests, with no session: initialize may come any number of times, or
// never).
#pragma once

#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http_message.hpp"
#include "platform/platform.hpp"

namespace helper {

struct Routes {
  // Whether the request carries "Authorization: Bearer <token>" exactly.
  // Compared in constant time, so the answer's timing tells nothing of the
  // token.
  static bool authorized(const HTTPRequest& request, const std::string& token);
  // The response to one request; never fails. `gone` is asked to stop
  // when nobody waits for the response any more.
  static boost::asio::awaitable<HTTPResponse> handle(Platform& platform, HTTPRequest request, std::string token,
                                                     std::stop_token gone = {});
  // The MCP endpoint: the response to a POST of /mcp with this body.
  static boost::asio::awaitable<HTTPResponse> mcp(Platform& platform, std::string body, std::stop_token gone = {});
};

}  // namespace helper
