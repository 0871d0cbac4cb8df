#include "linked/link.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "linked/config.hpp"
#include "linked/http.hpp"
#include "record.hpp"
#include "text.hpp"

namespace tillerd::linked {

Json link_request(const work::About& about, const std::string& code) {
  return Json{{"arch", about.arch},
              {"code", code},
              {"name", about.name},
              {"offers", about.offers},
              {"os", about.os},
              {"shell", about.shell ? Json(*about.shell) : Json(nullptr)}};
}

Result<Linked> linked(long status, std::string_view body) {
  if (status == 200) {
    static const record::Shape shape{
        "struct Linked",
        {{"computer", record::Kind::text}, {"token", record::Kind::text}, {"organization", record::Kind::text}},
    };
    auto fields = record::parse(body, shape);
    if (!fields) return std::move(fields).error().context("the server's answer had no token");
    return Linked{fields->text("computer"), fields->text("token"), fields->text("organization")};
  }
  if (auto answer = json::parse(body); answer && answer->is_object()) {
    auto message = answer->find("message");
    if (message != answer->end() && message->is_string()) return Error(message->get<std::string>());
  }
  return Error(fmt::format("the server answered {}", status));
}

Status link_trusting(const std::string& given, const std::string& code, const std::optional<std::string>& name,
                     std::string_view extra_roots) {
  std::string server = given;
  while (server.ends_with('/')) server.pop_back();
  work::About about = work::About::here(name);
  std::string body = json::compact(link_request(about, code));
  bool unsent = true;
  auto answer = post_json(fmt::format("{}/api/computers/link", server), body, unsent, extra_roots);
  if (!answer) {
    if (unsent) return std::move(answer).error().context(fmt::format("couldn't reach {}", server));
    return std::move(answer).error();
  }
  auto credentials = linked(answer->status, text::lossy(answer->body));
  if (!credentials) return std::move(credentials).error();
  Config config{server, credentials->computer, credentials->token, about.name, credentials->organization};
  auto saved = save(config);
  if (!saved) return std::move(saved).error();
  std::string line = fmt::format("Linked {} to Ostrel ({}). Saved to {}.\n", about.name, credentials->organization, *saved);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

Status link(Runtime&, const std::string& server, const std::string& code, const std::optional<std::string>& name) {
  return link_trusting(server, code, name, {});
}

}  // namespace tillerd::linked
