// tiller-standin: the stand-in service for trying tillerd by hand.
//
//   tiller-standin [--port N] [--code CODE] [--link TILLERD [--helper OSTRELCOMPUTER]]
//
// It listens on 127.0.0.1, prints every link request and every frame that
// arrives, and sends what you type to the newest connection: a JSON-RPC
// message as it is, or a short form (`call bash {"command":"ls"}`, `list`,
// `init`, `ping`, `close 1000 bye`). With --link it first runs
// `TILLERD link --server <its address> --code CODE` on a throw-away computer:
// a fresh temporary folder holds the configuration (unless TILLERD_CONFIG is
// set) and is tillerd's TMPDIR, so its private folder lies there too. `close
// 4401` unlinks that computer as a service does: its later openings are
// refused with 401. At the end of its input, or at SIGINT, SIGTERM or
// SIGHUP, it unlinks the computer, so tillerd, its holder and the holder's
// shells all end with the stand-in; then it ends whatever still names the
// folder (the hidden shell's background jobs outlive tillerd by design) and
// removes it. With --helper as well, it links without connecting and starts
// `OSTRELCOMPUTER --background`, whose status item keeps `tillerd connect`
// running and shows its state; at the end the helper is ended once the
// unlinked tillerd has gone. What the helper opened for the person on the
// desktop (a terminal's page in the browser) is the person's and is left
// running, though it inherited the folder as its TMPDIR.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "held/held.hpp"
#include "held/wire.hpp"
#include "own_folder.hpp"
#include "path.hpp"
#include "process.hpp"
#include "service.hpp"
#include "sweep.hpp"
#include "typed.hpp"

namespace {

using namespace std::chrono_literals;
using tillerd::Json;

constexpr const char* usage =
    "Usage: tiller-standin [--port N] [--code CODE] [--link TILLERD [--helper OSTRELCOMPUTER]]\n"
    "  --port N        listen on 127.0.0.1 port N (0 to 65535; default 0, any free port)\n"
    "  --code CODE     the link code it accepts (default DEMO-CODE)\n"
    "  --link TILLERD  run `TILLERD link` against it; Ctrl-D (or Ctrl-C) then unlinks that\n"
    "                  computer, which ends tillerd, its terminals' holder and their shells,\n"
    "                  ends what they left running, and removes its temporary folder\n"
    "  --helper OSTRELCOMPUTER  with --link: link only, and start `OSTRELCOMPUTER --background`,\n"
    "                  whose status item keeps `tillerd connect` running (a desktop is needed)\n"
    "Then type, one a line:\n"
    "  call TOOL [ARGUMENTS]    tools/call as the agent (_meta.actor \"agent\"): bash runs in\n"
    "                           the agent's own terminal, which the person can watch\n"
    "  hidden TOOL [ARGUMENTS]  tools/call without an actor: bash runs in the hidden shell\n"
    "  list | init | ping       tools/list, initialize, ping\n"
    "  close [CODE [REASON]]    close the WebSocket (default 1000; 4401 unlinks the computer,\n"
    "                           which the stand-in refuses from then on)\n"
    "  {...}                    any JSON-RPC message, sent as it is\n"
    "  help                     this text\n"
    "ARGUMENTS is a JSON object, such as {\"command\":\"ls\"}.";

// The actor the service names for the agent's calls.
constexpr const char* agent = "agent";
// How long an unlinked tillerd may take to end before it is stopped by signal.
constexpr auto unlink_wait = 10s;
// At the end, how long what still names the try-out's folder has after
// SIGTERM before SIGKILL, and how long ending all of it may take.
constexpr auto sweep_grace = 1s;
constexpr auto sweep_limit = 15s;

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

// What the typed lines act on.
struct Talk {
  standin::Service& service;
  // `close 4401` was sent: the computer is unlinked, and refused from then on.
  bool unlinked = false;
};

// Carries out one typed line; a line it cannot use throws std::invalid_argument with a word why.
void obey(const std::string& line, Talk& talk) {
  auto word_end = line.find(' ');
  std::string word = line.substr(0, word_end);
  std::string rest = word_end == std::string::npos ? "" : line.substr(word_end + 1);
  if (word == "help") {
    print(usage);
    return;
  }
  if (talk.unlinked) {
    throw std::invalid_argument("the computer was unlinked (close 4401), and the stand-in refuses it from now on; "
                                "Ctrl-D ends the try-out");
  }
  auto to = talk.service.latest();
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
    if (code == 4401) {
      // A service that unlinks a computer refuses its token from then on;
      // refused before the close goes, so no reconnection can slip in between.
      talk.service.refuse_openings(401);
      talk.unlinked = true;
      print("the computer is unlinked: its later openings are answered with 401");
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
// terminals, and waits (briefly) until it has. `temporary` is the TMPDIR
// tillerd had, in which its private folder lies.
void stop_holder(const std::string& config, const std::string& temporary) {
  std::string folder = tillerd::path::join(temporary, "ostrel-" + tillerd::user_name());
  auto fd = tillerd::held::wire::connect(tillerd::path::join(folder, tillerd::held::socket_name(config)));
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

// Removes NAME from an environment of "NAME=value" texts.
void unset_variable(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

// Sets NAME to `value` in an environment of "NAME=value" texts, replacing what it held.
void set_variable(std::vector<std::string>& env, std::string_view name, const std::string& value) {
  unset_variable(env, name);
  env.push_back(std::string(name) + "=" + value);
}

// The try-out's throw-away folder, in the stand-in's own temporary folder:
// the configuration, unless one was given, and tillerd's TMPDIR. At the end
// whatever of the try-out still names it is ended and it is removed.
std::optional<std::string> make_folder() {
  std::error_code failed;
  auto parent = std::filesystem::temp_directory_path(failed);
  if (failed) parent = "/tmp";
  std::string folder = tillerd::path::join(parent.string(), "tiller-standin-XXXXXX");
  if (!::mkdtemp(folder.data())) return std::nullopt;
  if (::mkdir(tillerd::path::join(folder, "tmp").c_str(), 0700) != 0) {
    std::filesystem::remove_all(folder, failed);
    return std::nullopt;
  }
  return folder;
}

// Ends every process of the try-out that still names its folder (not the
// apps the helper opened for the person), then removes the folder.
void clear_folder(const std::string& folder) {
  for (pid_t left : standin::end_processes_naming(folder, sweep_grace, sweep_limit)) {
    print(fmt::format("couldn't end process {}, which still uses {}", left, folder));
  }
  std::error_code failed;
  std::filesystem::remove_all(folder, failed);
  if (failed) print(fmt::format("couldn't remove {}: {}", folder, failed.message()));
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

  // Before any thread starts: the ending signals are then blocked in all of them.
  std::optional<standin::Typed> typed;
  try {
    typed.emplace();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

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
  std::string folder;
  std::string temporary;
  if (command->tillerd) {
    auto made = make_folder();
    if (!made) {
      std::cerr << "couldn't make a temporary folder\n";
      return 1;
    }
    folder = *made;
    temporary = tillerd::path::join(folder, "tmp");
    std::vector<std::string> env = tillerd::process::environment();
    set_variable(env, "TMPDIR", temporary);
    // The end spares what GIO marks as started from a desktop entry, the
    // person's apps. A terminal opened from one hands the mark to the
    // stand-in; the throw-away computer must not carry it on.
    unset_variable(env, "GIO_LAUNCHED_DESKTOP_FILE");
    unset_variable(env, "GIO_LAUNCHED_DESKTOP_FILE_PID");
    const char* given = std::getenv("TILLERD_CONFIG");
    if (given && *given) {
      config = given;
    } else {
      config = tillerd::path::join(folder, "computer.json");
      set_variable(env, "TILLERD_CONFIG", config);
      print(fmt::format("tillerd keeps its configuration in {}", config));
    }
    // tillerd and the helper lead a process group of their own, so that
    // Ctrl-C in the terminal reaches the stand-in alone, which then ends
    // them as it does at Ctrl-D.
    tillerd::process::Spawn launch;
    launch.argv = {*command->tillerd, "link", "--server", service->url(), "--code", command->options.code};
    // The helper keeps tillerd connect running: link only.
    if (command->helper) launch.argv.push_back("--no-connect");
    launch.env = env;
    launch.out = 1;
    launch.err = 2;
    launch.new_group = true;
    auto started = tillerd::process::spawn(launch);
    if (!started) {
      std::cerr << "couldn't start " << *command->tillerd << ": " << started.error().short_form() << "\n";
      clear_folder(folder);
      return 1;
    }
    child = std::make_unique<Child>(*started, "tillerd");
    if (command->helper && child->wait_end(30s)) {
      tillerd::process::Spawn background;
      background.argv = {*command->helper, "--background"};
      background.env = env;
      background.out = 1;
      background.err = 2;
      background.new_group = true;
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
  Talk talk{*service};
  while (auto line = typed->next()) {
    if (line->empty()) continue;
    try {
      obey(*line, talk);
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
    stop_holder(config, temporary);
    child.reset();
    // What tillerd leaves by design (the hidden shell's background jobs and
    // its run folders) is the throw-away computer's too; what the helper
    // opened for the person on the desktop is not, and is spared.
    clear_folder(folder);
  }
  service.reset();
  typed->end_by_signal();
  return 0;
}
