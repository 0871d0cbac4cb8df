/*
 * Answers each request the local server reads, checking the bearer token before anything else so
 * that a request without it gets 401 on any path. Authorised requests are sorted by method and
 * path: /status and /permissions answer with the permission status as JSON, and a POST of /mcp
 * goes to mcp(). mcp() parses one JSON-RPC message and answers initialize, ping, tools/list or
 * tools/call. A tool call is handed to Tools::call along with the stop token that handle()
 * received, and its Answer is reshaped into MCP content by call_result().
 */
#include "routes/routes.hpp"

#include <openssl/crypto.h>

#include "json.hpp"
#include "text.hpp"
#include "tools/permissions.hpp"
#include "tools/tools.hpp"

namespace helper {
namespace {

using tillerd::Json;

// Sent back as the instructions of every initialize result, telling the client which tools to
// reach for first.
constexpr const char* instructions =
    "The person's own Mac, with their apps signed in. Use context to see what is in front, windows and window for "
    "apps, open to start one, and screenshot with actions for everything else. The person may be using the Mac at the "
    "same time, so prefer acting on a window to taking the pointer, and say what you are about to do before a long run "
    "of actions.";

// Every JSON answer goes out with status 200, JSON-RPC errors included; the error travels in the
// body.
HTTPResponse json_response(const Json& value) { return HTTPResponse{200, tillerd::json::compact(value)}; }

// `kind` is "result" or "error"; the request's id is echoed as it came, of any JSON type, or null
// when the body could not be parsed.
Json envelope(const Json& id, const char* kind, Json value) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {kind, std::move(value)}};
}

// Codes follow JSON-RPC 2.0: -32700 for a body that is not JSON, -32601 for an unknown method.
Json error(int code, std::string message) { return Json{{"code", code}, {"message", std::move(message)}}; }

// The value of `key` when it has the type `is` accepts, else `otherwise`.
template <class Is>
Json member(const Json& object, const char* key, Is is, Json otherwise) {
  // Checking the type first keeps the later get<std::string>() from meeting a wrong type: for
  // example, "kind": 5 yields the fallback "".
  auto found = object.find(key);
  return found != object.end() && is(*found) ? *found : otherwise;
}

// The text always comes first in the content; a JPEG follows as base64 only when the answer has
// one, and structuredContent is set only when there is data.
Json call_result(const Answer& answer) {
  Json content = Json::array({Json{{"type", "text"}, {"text", answer.text}}});
  if (answer.image) {
    content.push_back(Json{{"type", "image"}, {"data", tillerd::text::base64(*answer.image)}, {"mimeType", "image/jpeg"}});
  }
  Json result{{"content", std::move(content)}, {"isError", answer.failed}};
  if (answer.data) result["structuredContent"] = *answer.data;
  return result;
}

}  // namespace

// A request without the "authorization" header is refused outright.
bool Routes::authorized(const HTTPRequest& request, const std::string& token) {
  auto found = request.headers.find("authorization");
  if (found == request.headers.end()) return false;
  std::string expected = "Bearer " + token;
  const std::string& given = found->second;
  // Lengths may differ openly; the contents are compared in constant time.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

boost::asio::awaitable<HTTPResponse> Routes::handle(Platform& platform, HTTPRequest request, std::string token,
                                                    std::stop_token gone) {
  if (!authorized(request, token)) co_return HTTPResponse{401, ""};
  const std::string& method = request.method;
  const std::string& path = request.path;
  // Other methods on /mcp, such as PUT, fall through the checks below to 404. DELETE gets 200
  // because there is no session to end.
  if (path == "/mcp") {
    if (method == "POST") co_return co_await mcp(platform, std::move(request.body), std::move(gone));
    if (method == "GET") co_return HTTPResponse{405, ""};
    if (method == "DELETE") co_return HTTPResponse{200, ""};
  }
  if (method == "GET" && path == "/status") co_return json_response(Permissions::status(platform));
  if (method == "POST" && path == "/permissions") {
    std::string kind;
    // When the body is not a JSON object or has no string "kind", kind stays empty, yet the
    // request is still made and the status returned.
    if (auto body = tillerd::json::parse(request.body); body && body->is_object()) {
      kind = member(*body, "kind", [](const Json& v) { return v.is_string(); }, "").get<std::string>();
    }
    Permissions::request(platform, kind);
    co_return json_response(Permissions::status(platform));
  }
  co_return HTTPResponse{404, ""};
}

boost::asio::awaitable<HTTPResponse> Routes::mcp(Platform& platform, std::string body, std::stop_token gone) {
  auto message = tillerd::json::parse(body);
  if (!message || !message->is_object()) {
    co_return json_response(envelope(nullptr, "error", error(-32700, "The body is not JSON.")));
  }
  // A message without an id is a notification and gets 202 with no body, whatever its method.
  if (!message->contains("id")) co_return HTTPResponse{202, ""};
  const Json& id = (*message)["id"];
  // A missing or non-object params becomes an empty object, so the lookups below need no further
  // checks.
  Json params = member(*message, "params", [](const Json& v) { return v.is_object(); }, Json::object());
  std::string method = member(*message, "method", [](const Json& v) { return v.is_string(); }, "").get<std::string>();

  if (method == "initialize") {
    co_return json_response(envelope(
        id, "result",
        {{"protocolVersion", member(params, "protocolVersion", [](const Json& v) { return v.is_string(); }, "2025-06-18")},
         {"capabilities", {{"tools", {{"listChanged", false}}}}},
         {"serverInfo", {{"name", "ostrel-computer"}, {"version", "0.0.0"}}},
         {"instructions", instructions}}));
  }
  if (method == "ping") co_return json_response(envelope(id, "result", Json::object()));
  if (method == "tools/list") co_return json_response(envelope(id, "result", {{"tools", Tools::list()}}));
  if (method == "tools/call") {
    std::string name = member(params, "name", [](const Json& v) { return v.is_string(); }, "").get<std::string>();
    Json arguments = member(params, "arguments", [](const Json& v) { return v.is_object(); }, Json::object());
    // Passing `gone` lets the tool stop once nobody waits for it. A tool's failure comes back as a
    // result with isError set, never as a JSON-RPC error.
    Answer answer = co_await Tools::call(platform, std::move(name), std::move(arguments), std::move(gone));
    co_return json_response(envelope(id, "result", call_result(answer)));
  }
  // A missing or non-string method reads as "", so it lands here too.
  co_return json_response(envelope(id, "error", error(-32601, "There is no method '" + method + "'.")));
}

}  // namespace helper
