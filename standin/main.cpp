// tiller-standin: the stand-in service for trying tillerd by hand.
//
//   tiller-standin [--port N] [--code CODE] [--link TILLERD]
//
// It listens on 127.0.0.1, prints every link request and every frame that
// arrives, and sends what you type to the newest connection: a JSON-RPC
// message as it is, or a short form (`call bash {"command":"ls"}`, `list`,
// `init`, `ping`, `close 1000 bye`). With --link it first runs
// `TILLERD link --server <its address> --code CODE`, with the configuration
// in a fresh temporary folder unless TILLERD_CONFIG is set.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "path.hpp"
#include "process.hpp"
#include "service.hpp"

namespace {

constexpr const char* usage =
    "Usage: tiller-standin [--port N] [--code CODE] [--link TILLERD]\n"
    "Then type a JSON-RPC message, or: call TOOL [ARGUMENTS], list, init, ping, close [CODE [REASON]], help\n";

std::mutex print_lock;

void print(const std::string& line) {
  std::lock_guard hold(print_lock);
  std::cout << line << std::endl;
}

// The message a typed line stands for, or nothing (with a word why).
std::optional<tillerd::Json> message_for(const std::string& line, standin::Connection& to) {
  using tillerd::Json;
  auto word_end = line.find(' ');
  std::string word = line.substr(0, word_end);
  std::string rest = word_end == std::string::npos ? "" : line.substr(word_end + 1);
  auto request = [&](const std::string& method, Json params) {
    Json message{{"jsonrpc", "2.0"}, {"id", to.next_id()}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    return message;
  };
  if (word == "list") return request("tools/list", nullptr);
  if (word == "ping") return request("ping", nullptr);
  if (word == "init") {
    return request("initialize", Json{{"protocolVersion", "2025-06-18"},
                                      {"capabilities", Json::object()},
                                      {"clientInfo", {{"name", "tiller-standin"}, {"version", "0.1.0"}}}});
  }
  if (word == "call") {
    auto name_end = rest.find(' ');
    std::string name = rest.substr(0, name_end);
    Json arguments = Json::object();
    if (name_end != std::string::npos) {
      auto parsed = tillerd::json::parse(rest.substr(name_end + 1));
      if (!parsed) {
        print(fmt::format("those arguments are no JSON: {}", parsed.error().short_form()));
        return std::nullopt;
      }
      arguments = *parsed;
    }
    if (name.empty()) {
      print("call needs a tool name");
      return std::nullopt;
    }
    return request("tools/call", Json{{"name", name}, {"arguments", arguments}});
  }
  auto parsed = tillerd::json::parse(line);
  if (!parsed) {
    print(fmt::format("not a short form and no JSON ({}); type help", parsed.error().short_form()));
    return std::nullopt;
  }
  return *parsed;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  standin::Options options;
  options.code = "DEMO-CODE";
  options.print = print;
  std::optional<std::string> tillerd_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n" << usage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      options.port = static_cast<uint16_t>(std::stoi(value()));
    } else if (a == "--code") {
      options.code = value();
    } else if (a == "--link") {
      tillerd_path = value();
    } else if (a == "-h" || a == "--help") {
      std::cout << usage;
      return 0;
    } else {
      std::cerr << "unknown option " << a << "\n" << usage;
      return 2;
    }
  }

  std::unique_ptr<standin::Service> service;
  try {
    service = std::make_unique<standin::Service>(options);
  } catch (const std::exception& e) {
    std::cerr << "couldn't start: " << e.what() << "\n";
    return 1;
  }
  print(fmt::format("stand-in service at {} (link code {})", service->url(), options.code));

  std::optional<pid_t> child;
  if (tillerd_path) {
    std::vector<std::string> env = tillerd::process::environment();
    const char* config = std::getenv("TILLERD_CONFIG");
    if (!config || !*config) {
      char folder[] = "/tmp/tiller-standin-XXXXXX";
      if (!::mkdtemp(folder)) {
        std::cerr << "couldn't make a temporary folder\n";
        return 1;
      }
      std::string file = tillerd::path::join(folder, "computer.json");
      env.push_back("TILLERD_CONFIG=" + file);
      print(fmt::format("tillerd keeps its configuration in {}", file));
    }
    tillerd::process::Spawn spec;
    spec.argv = {*tillerd_path, "link", "--server", service->url(), "--code", options.code};
    spec.env = env;
    spec.out = 1;
    spec.err = 2;
    auto started = tillerd::process::spawn(spec);
    if (!started) {
      std::cerr << "couldn't start " << *tillerd_path << ": " << started.error().short_form() << "\n";
      return 1;
    }
    child = *started;
  }

  print("type a JSON-RPC message, or: call TOOL [ARGUMENTS], list, init, ping, close [CODE [REASON]], help");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (line == "help") {
      print(usage);
      continue;
    }
    auto to = service->latest();
    if (!to || to->gone()) {
      print("no computer is connected yet");
      continue;
    }
    if (line.starts_with("close")) {
      unsigned code = 1000;
      std::string reason;
      if (line.size() > 6) {
        std::string rest = line.substr(6);
        auto space = rest.find(' ');
        code = static_cast<unsigned>(std::stoul(rest.substr(0, space)));
        if (space != std::string::npos) reason = rest.substr(space + 1);
      }
      to->close(static_cast<uint16_t>(code), reason);
      continue;
    }
    auto message = message_for(line, *to);
    if (!message) continue;
    std::string text = tillerd::json::compact(*message);
    print("-> " + text);
    to->send(text);
  }
  if (child) {
    ::kill(*child, SIGTERM);
    (void)tillerd::process::wait(*child);
  }
  return 0;
}
