#include "mcp/mcp.hpp"

#include <fmt/format.h>

namespace tillerd::mcp {
namespace {

constexpr const char* default_protocol = "2025-06-18";

Json initialize_result(const Server& server, const Json& params) {
  Json version = default_protocol;
  if (params.is_object()) {
    auto given = params.find("protocolVersion");
    if (given != params.end() && given->is_string()) version = *given;
  }
  return Json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", "tillerd"}, {"version", "0.1.0"}}},
              {"instructions", server.instructions()}};
}

}  // namespace

Json call_result(const mcp::Answer& answer) {
  Json content = Json::array({Json{{"type", "text"}, {"text", answer.text}}});
  if (answer.image) {
    content.push_back(Json{{"type", "image"}, {"data", answer.image->data}, {"mimeType", answer.image->mime}});
  }
  Json result{{"content", std::move(content)}, {"isError", answer.is_error}};
  if (answer.structured) result["structuredContent"] = *answer.structured;
  return result;
}

boost::asio::awaitable<std::optional<Json>> respond(std::shared_ptr<Server> server, Json message) {
  if (!message.is_object()) co_return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) co_return std::nullopt;
  Json reply{{"jsonrpc", "2.0"}, {"id", *id}};

  auto found = message.find("method");
  std::string method = found != message.end() && found->is_string() ? found->get<std::string>() : "";
  auto given = message.find("params");
  Json params = given != message.end() ? *given : Json(nullptr);

  if (method == "ping") {
    reply["result"] = Json::object();
  } else if (method == "initialize") {
    reply["result"] = initialize_result(*server, params);
  } else if (method == "tools/list") {
    reply["result"] = Json{{"tools", server->tools()}};
  } else if (method == "tools/call") {
    std::string name;
    Json arguments = Json::object();
    if (params.is_object()) {
      if (auto n = params.find("name"); n != params.end() && n->is_string()) name = *n;
      if (auto a = params.find("arguments"); a != params.end()) arguments = *a;
    }
    std::optional<std::string> actor;
    if (const Json& a = json::at_pointer(params, "/_meta/actor"); a.is_string()) actor = a.get<std::string>();
    auto answer = co_await server->call(std::move(name), std::move(arguments), std::move(actor));
    reply["result"] = call_result(answer);
  } else {
    reply["error"] = Json{{"code", -32601}, {"message", fmt::format("There is no method '{}'.", method)}};
  }
  co_return reply;
}

}  // namespace tillerd::mcp
