// tiller-standin: the stand-in service for trying tillerd by hand.
//
//   tiller-standin [--port N] [--code CODE] [--link TILLERD [--helper OSTRELCOMPUTER]]
//
// It listens on 127.0.0.1, prints every link request and every frame that
// arrives, and sends what you type to the newest connection: a JSON-RPC
// message as it is, or a short form (`call bash {"command":"ls"}`, `list`,
// `init`, `ping`, `close 1000 bye`). With --link it first runs
// `TILLERD link --server <its address> --code CODE`, with the configuration
// in a fresh temporary folder unless TILLERD_CONFIG is set, and at the end
// of its input it unlinks that computer, so tillerd, its holder and the
// holder's shells all end with the stand-in. With --helper as well, it
// links without connecting and starts `OSTRELCOMPUTER --background`, whose
// status item keeps `tillerd connect` running and shows its state; at the
// end the helper is ended once the unlinked tillerd has gone.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "held/held.hpp"
#include "held/wire.hpp"
#include "own_folder.hpp"
#include "path.hpp"
#include "process.hpp"
#include "service.hpp"

namespace {

using namespace std::chrono_literals;
using tillerd::Json;

constexpr const char* usage =
    "Usage: tiller-standin [--port N] [--code CODE] [--link TILLERD [--helper OSTRELCOMPUTER]]\n"
    "  --port N        listen on 127.0.0.1 port N (0 to 65535; default 0, any free port)\n"
    "  --code CODE     the link code it accepts (default DEMO-CODE)\n"
    "  --link TILLERD  run `TILLERD link` against it; Ctrl-D then unlinks that computer,\n"
    "                  which ends tillerd, its terminals' holder and their shells\n"
    "  --helper OSTRELCOMPUTER  with --link: link only, and start `OSTRELCOMPUTER --background`,\n"
    "                  whose status item keeps `tillerd connect` running (a desktop is needed)\n"
    "Then type, one a line:\n"
    "  call TOOL [ARGUMENTS]    tools/call as the agent (_meta.actor \"agent\"): bash runs in\n"
    "                           the agent's own terminal, which the person can watch\n"
    "  hidden TOOL [ARGUMENTS]  tools/call without an actor: bash runs in the hidden shell\n"
    "  list | init | ping       tools/list, initialize, ping\n"
    "  close [CODE [REASON]]    close the WebSocket (default 1000; 4401 unlinks the computer)\n"
    "  {...}                    any JSON-RPC message, sent as it is\n"
    "  help                     this text\n"
    "ARGUMENTS is a JSON object, such as {\"command\":\"ls\"}.";

// The actor the service names for the agent's calls.
constexpr const char* agent = "agent";
// How long an unlinked tillerd may take to end before it is stopped by signal.
constexpr auto unlink_wait = 10s;

std::mutex print_lock;

void print(const std::string& line) {
  std::lock_guard hold(print_lock);
  std::cout << line << std::endl;
}

// A whole decimal number no greater than `max`, or nothing.
std::optional<unsigned long> number(const std::string& text, unsigned long max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Close codes a service may send: RFC 6455's own (less those that only
// report a missing or broken close) and those for applications.
bool sendable_close_code(unsigned long code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A tools/call request; with an actor, as the service sends the agent's calls.
Json tool_call(standin::Connection& to, const std::string& rest, const char* actor, const std::string& form) {
  auto name_end = rest.find(' ');
  std::string name = rest.substr(0, name_end);
  if (name.empty()) throw std::invalid_argument(form + " needs a tool name, as in: " + form + " bash {\"command\":\"ls\"}");
  Json arguments = Json::object();
  if (name_end != std::string::npos) {
    auto parsed = tillerd::json::parse(rest.substr(name_end + 1));
    if (!parsed) throw std::invalid_argument("those arguments are no JSON: " + parsed.error().short_form());
    arguments = std::move(*parsed);
  }
  Json params{{"name", name}, {"arguments", std::move(arguments)}};
  if (actor) params["_meta"] = Json{{"actor", actor}};
  return Json{{"jsonrpc", "2.0"}, {"id", to.next_id()}, {"method", "tools/call"}, {"params", std::move(params)}};
}

// Carries out one typed line; a line it cannot use throws std::invalid_argument with a word why.
void obey(const std::string& line, standin::Service& service) {
  auto word_end = line.find(' ');
  std::string word = line.substr(0, word_end);
  std::string rest = word_end == std::string::npos ? "" : line.substr(word_end + 1);
  if (word == "help") {
    print(usage);
    return;
  }
  auto to = service.latest();
  if (!to || to->gone()) throw std::invalid_argument("no computer is connected yet");

  if (word == "close") {
    unsigned long code = 1000;
    std::string reason;
    if (!rest.empty()) {
      auto space = rest.find(' ');
      std::string given = rest.substr(0, space);
      auto read = number(given, 4999);
      if (!read || !sendable_close_code(*read)) {
        throw std::invalid_argument(fmt::format(
            "close takes a close code (1000 to 1003, 1007 to 1014, or 3000 to 4999), not {}", given));
      }
      code = *read;
      if (space != std::string::npos) reason = rest.substr(space + 1);
    }
    to->close(static_cast<uint16_t>(code), reason);
    return;
  }

  auto request = [&](const std::string& method, Json params) {
    Json message{{"jsonrpc", "2.0"}, {"id", to->next_id()}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    return message;
  };
  Json message;
  if (word == "list") {
    message = request("tools/list", nullptr);
  } else if (word == "ping") {
    message = request("ping", nullptr);
  } else if (word == "init") {
    message = request("initialize", Json{{"protocolVersion", "2025-06-18"},
                                         {"capabilities", Json::object()},
                                         {"clientInfo", {{"name", "tiller-standin"}, {"version", "0.1.0"}}}});
  } else if (word == "call") {
    message = tool_call(*to, rest, agent, "call");
  } else if (word == "hidden") {
    message = tool_call(*to, rest, nullptr, "hidden");
  } else {
    auto parsed = tillerd::json::parse(line);
    if (!parsed) {
      throw std::invalid_argument(
          fmt::format("not a short form and no JSON ({}); type help", parsed.error().short_form()));
    }
    message = std::move(*parsed);
  }
  std::string text = tillerd::json::compact(message);
  print("-> " + text);
  to->send(text);
}

// A program the stand-in started (tillerd, or the helper), waited for from
// the start so that it is reaped (and its end told) the moment it ends.
class Child {
 public:
  Child(pid_t pid, std::string name) : pid_(pid) {
    waiter_ = std::thread([this, name] {
      auto status = tillerd::process::wait(pid_);
      std::string how = "ended";
      if (status && WIFEXITED(*status)) how = fmt::format("ended with status {}", WEXITSTATUS(*status));
      if (status && WIFSIGNALED(*status)) how = fmt::format("ended by signal {}", WTERMSIG(*status));
      print(name + " " + how);
      {
        std::lock_guard hold(lock_);
        ended_ = true;
      }
      changed_.notify_all();
    });
  }
  ~Child() {
    if (!wait_end(0s)) ::kill(pid_, SIGKILL);
    waiter_.join();
  }

  bool wait_end(std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return ended_; });
  }
  // Ends it by signal when it has not ended by itself.
  void stop() {
    if (wait_end(0s)) return;
    ::kill(pid_, SIGTERM);
    if (!wait_end(5s)) ::kill(pid_, SIGKILL);
    wait_end(5s);
  }

 private:
  pid_t pid_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::thread waiter_;
};

// Asks the holder of this configuration, if one runs, to end with its
// terminals, and waits (briefly) until it has.
void stop_holder(const std::string& config) {
  auto folder = tillerd::own_folder();
  if (!folder) return;
  auto fd = tillerd::held::wire::connect(tillerd::path::join(*folder, tillerd::held::socket_name(config)));
  if (!fd) return;  // none runs
  (void)tillerd::held::wire::write_all(*fd, "{\"method\":\"stop\"}\n");
  // It ends at once: its end of the connection closes when it has gone.
  auto until = std::chrono::steady_clock::now() + 5s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(*fd, buffer, sizeof buffer) <= 0) break;
  }
  ::close(*fd);
}

struct Command {
  standin::Options options;
  std::optional<std::string> tillerd;
  std::optional<std::string> helper;
};

// The command line, or nothing after telling what is wrong with it.
std::optional<Command> command_line(int argc, char** argv) {
  Command command;
  command.options.code = "DEMO-CODE";
  auto refuse = [](const std::string& why) {
    std::cerr << "tiller-standin: " << why << "\n" << usage << "\n";
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << usage << "\n";
      std::exit(0);
    }
    if (a != "--port" && a != "--code" && a != "--link" && a != "--helper") return refuse("unknown option " + a);
    if (i + 1 >= argc) return refuse(a + " needs a value");
    std::string value = argv[++i];
    if (a == "--port") {
      auto port = number(value, 65535);
      if (!port) return refuse("--port takes a port number from 0 to 65535, not " + value);
      command.options.port = static_cast<uint16_t>(*port);
    } else if (a == "--code") {
      command.options.code = value;
    } else if (a == "--link") {
      command.tillerd = value;
    } else {
      command.helper = value;
    }
  }
  if (command.helper && !command.tillerd) return refuse("--helper goes with --link");
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto command = command_line(argc, argv);
  if (!command) return 2;
  command->options.print = print;

  std::unique_ptr<standin::Service> service;
  try {
    service = std::make_unique<standin::Service>(command->options);
  } catch (const std::exception& e) {
    std::cerr << "couldn't start: " << e.what() << "\n";
    return 1;
  }
  print(fmt::format("stand-in service at {} (link code {})", service->url(), command->options.code));

  std::unique_ptr<Child> child;
  std::unique_ptr<Child> helper;
  std::string config;
  std::optional<std::string> made_folder;
  if (command->tillerd) {
    std::vector<std::string> env = tillerd::process::environment();
    const char* given = std::getenv("TILLERD_CONFIG");
    if (given && *given) {
      config = given;
    } else {
      char folder[] = "/tmp/tiller-standin-XXXXXX";
      if (!::mkdtemp(folder)) {
        std::cerr << "couldn't make a temporary folder\n";
        return 1;
      }
      made_folder = folder;
      config = tillerd::path::join(folder, "computer.json");
      env.push_back("TILLERD_CONFIG=" + config);
      print(fmt::format("tillerd keeps its configuration in {}", config));
    }
    tillerd::process::Spawn launch;
    launch.argv = {*command->tillerd, "link", "--server", service->url(), "--code", command->options.code};
    // The helper keeps tillerd connect running: link only.
    if (command->helper) launch.argv.push_back("--no-connect");
    launch.env = env;
    launch.out = 1;
    launch.err = 2;
    auto started = tillerd::process::spawn(launch);
    if (!started) {
      std::cerr << "couldn't start " << *command->tillerd << ": " << started.error().short_form() << "\n";
      if (made_folder) std::filesystem::remove_all(*made_folder);
      return 1;
    }
    child = std::make_unique<Child>(*started, "tillerd");
    if (command->helper && child->wait_end(30s)) {
      tillerd::process::Spawn background;
      background.argv = {*command->helper, "--background"};
      background.env = env;
      background.out = 1;
      background.err = 2;
      auto running = tillerd::process::spawn(background);
      if (!running) {
        std::cerr << "couldn't start " << *command->helper << ": " << running.error().short_form() << "\n";
      } else {
        print(fmt::format("{} --background keeps tillerd connect running; its status item shows its state",
                          *command->helper));
        helper = std::make_unique<Child>(*running, "OstrelComputer");
      }
    }
  }

  print("type a JSON-RPC message, or: call TOOL [ARGUMENTS], hidden TOOL [ARGUMENTS], list, init, ping, "
        "close [CODE [REASON]], help; Ctrl-D ends it all");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    try {
      obey(line, *service);
    } catch (const std::exception& e) {
      print(e.what());
    }
  }

  if (child) {
    // The try-out's computer is a throw-away: unlinking it ends tillerd and
    // has it stop the holder with its shells. A tillerd that is not
    // connected just now is stopped, and its holder with it.
    service->refuse_openings(401);
    auto to = service->latest();
    if (to && !to->gone()) {
      print("unlinking the computer");
      to->close(4401, "the try-out ended");
    }
    if (!child->wait_end(unlink_wait)) child->stop();
    if (helper) {
      // The helper would start tillerd again: end it once the unlinked one has gone.
      if (to) to->wait_gone(unlink_wait);
      helper->stop();
      helper.reset();
    }
    stop_holder(config);
    child.reset();
    if (made_folder) std::filesystem::remove_all(*made_folder);
  }
  return 0;
}
