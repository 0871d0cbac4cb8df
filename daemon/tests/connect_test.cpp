// The real `tillerd link` and `tillerd connect` against the stand-in service:
// MCP answers over the WebSocket, status lines, reconnects with a growing
// jittered back-off, pings and the silence rule, and unlinking.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "held/held.hpp"
#include "holder_peer.hpp"
#include "linked/connect.hpp"
#include "linked_daemon.hpp"
#include "own_folder.hpp"

namespace {

using namespace std::chrono_literals;
using support::Json;
using support::LinkedDaemon;
using support::long_wait;

// `env` with each of `values` set in place of what it held.
support::EnvChanges with(support::EnvChanges env, const support::EnvChanges& values) {
  for (const auto& [name, value] : values) {
    std::erase_if(env, [&](const auto& change) { return change.first == name; });
    env.emplace_back(name, value);
  }
  return env;
}

std::string state_line(const LinkedDaemon& rig, const standin::Service& service, const std::string& state) {
  return tillerd::json::compact(Json{{"computer", service.options().computer},
                                     {"organization", service.options().organization},
                                     {"server", service.url()},
                                     {"state", state}});
}

TEST(Connect, AnswersMcpOverTheSession) {
  LinkedDaemon rig;
  const auto& hello = rig.hello();
  auto parsed = tillerd::json::parse(hello);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["method"], "computer/hello");
  EXPECT_EQ((*parsed)["params"]["name"], "test-computer");
  EXPECT_EQ((*parsed)["params"]["version"], "0.1.0");
  EXPECT_EQ(hello.find(R"({"jsonrpc":"2.0","method":"computer/hello","params":{"arch":")"), 0u) << hello;

  Json init = rig.request("initialize", Json{{"protocolVersion", "2024-11-05"}});
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"], (Json{{"name", "tillerd"}, {"version", "0.1.0"}}));
  EXPECT_EQ(init["result"]["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
  std::string instructions = init["result"]["instructions"];
  EXPECT_EQ(instructions.find("test-computer, a Linux computer ("), 0u) << instructions;
  EXPECT_NE(instructions.find("the working folder starts at the home folder, " + rig.folder().path() + "."),
            std::string::npos);

  EXPECT_EQ(rig.request("ping")["result"], Json::object());
  Json list = rig.request("tools/list");
  ASSERT_TRUE(list["result"]["tools"].is_array());
  ASSERT_FALSE(list["result"]["tools"].empty());
  EXPECT_EQ(list["result"]["tools"][0]["name"], "bash") << "the work tools come first";

  Json ran = rig.call("bash", Json{{"command", "echo linked-and-running"}});
  EXPECT_EQ(ran["isError"], false) << ran;
  EXPECT_NE(ran["content"][0]["text"].get<std::string>().find("linked-and-running"), std::string::npos) << ran;

  Json call = rig.call("no_such_tool", Json{{"x", 1}});
  EXPECT_EQ(call, (Json{{"content", {{{"type", "text"}, {"text", "there is no tool 'no_such_tool'"}}}}, {"isError", true}}));

  rig.connection().send(std::string(R"({"jsonrpc":"2.0","method":"desktop/join"})"));
  EXPECT_EQ(rig.connection().next_text(long_wait),
            R"({"error":{"code":-32000,"message":"This computer has no desktop to stream."},"id":null,"jsonrpc":"2.0"})");
  Json unknown = rig.request("Tools/List");
  EXPECT_EQ(unknown["error"], (Json{{"code", -32601}, {"message", "There is no method 'Tools/List'."}}));
}

TEST(Connect, LinkSavesTheConfigurationAndReportsStates) {
  LinkedDaemon rig;
  auto& service = rig.service();
  ASSERT_TRUE(rig.daemon().wait_out(state_line(rig, service, "online"), long_wait));
  auto lines = rig.daemon().out_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Linked test-computer to Ostrel (organization-1). Saved to " + rig.config_path() + ".");
  EXPECT_EQ(lines[1], state_line(rig, service, "connecting"));
  EXPECT_EQ(lines[2], state_line(rig, service, "online"));

  auto requests = service.link_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["code"], service.options().code);
  EXPECT_EQ(requests[0]["name"], "test-computer");
}

TEST(Connect, ReconnectsAfterACloseAndUnlinksOn4401) {
  LinkedDaemon rig;
  auto& service = rig.service();
  rig.connection().close(1000, "see you");
  ASSERT_TRUE(rig.daemon().wait_err("connection closed: 1000 see you", long_wait)) << rig.daemon().err();
  rig.reconnected();
  EXPECT_EQ(rig.request("ping")["result"], Json::object());

  rig.connection().close(4401, "unlinked");
  auto code = rig.daemon().wait_exit(long_wait);
  ASSERT_EQ(code, 1);
  EXPECT_NE(rig.daemon().err().find(
                "Error: This computer was unlinked from Ostrel. To use it again, link it with tillerd link.\n"),
            std::string::npos);
  auto lines = rig.daemon().out_lines();
  // The terminal lists between them aside: with a holder they come when its answer does.
  std::vector<std::string> states;
  for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
    if (line->find("\"state\"") != std::string::npos) states.push_back(*line);
  }
  EXPECT_EQ(states, (std::vector<std::string>{
                        state_line(rig, service, "connecting"), state_line(rig, service, "online"),
                        state_line(rig, service, "offline"), state_line(rig, service, "connecting"),
                        state_line(rig, service, "online"), state_line(rig, service, "offline"),
                        state_line(rig, service, "unlinked")}));
}

// The states reported after the link line, terminal lists set aside.
std::vector<std::string> states_of(const LinkedDaemon& rig) {
  auto lines = const_cast<LinkedDaemon&>(rig).daemon().out_lines();
  std::vector<std::string> states;
  for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
    if (line->find("\"state\"") != std::string::npos) states.push_back(*line);
  }
  return states;
}

pid_t holder_of(LinkedDaemon& rig) { return support::HolderPeer(support::holder_socket(rig.folder())).holder_pid(); }

// Opens a terminal that prints without end and streams it to the service,
// which then stops reading: from then on the daemon is always in the middle
// of a frame, with more waiting.
void stream_a_flood(LinkedDaemon& rig) {
  Json opened = rig.request("surfaces/open", Json{{"command", "yes"}, {"by", "person"}});
  ASSERT_TRUE(opened.contains("result")) << opened;
  Json attached = rig.request("surfaces/attach", Json{{"surface", opened["result"]["surface"]["id"]}});
  ASSERT_TRUE(attached.contains("result")) << attached;
  for (int seen = 0; seen < 3;) {
    auto text = rig.connection().next_text(long_wait);
    ASSERT_TRUE(text) << rig.daemon().err();
    if (text->starts_with(R"({"jsonrpc":"2.0","method":"surface/output")")) ++seen;
  }
  rig.connection().pause_reading();
}

// A close that comes while the daemon writes is answered by the WebSocket
// layer, which cancels the daemon's next frame (the service reads on only
// to take the answer to its close); the session still ends as the service
// said.
TEST(Connect, ACloseThatComesWhileTheDaemonWritesCountsAsSent) {
  {
    LinkedDaemon rig;
    stream_a_flood(rig);
    rig.connection().close(1000, "bye");
    ASSERT_TRUE(rig.daemon().wait_err("connection closed: 1000 bye", long_wait)) << rig.daemon().err();
    rig.reconnected();
    EXPECT_EQ(rig.daemon().err().find("connection: "), std::string::npos) << rig.daemon().err();
  }
  {
    LinkedDaemon rig;
    pid_t holder = holder_of(rig);
    stream_a_flood(rig);
    rig.connection().close(4401, "unlinked");
    ASSERT_EQ(rig.daemon().wait_exit(long_wait), 1) << rig.daemon().err();
    auto states = states_of(rig);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.back(), state_line(rig, rig.service(), "unlinked"));
    EXPECT_TRUE(support::wait_gone(holder)) << "the holder was told to stop";
  }
}

// A service that closes every connection as soon as it opens is heard each
// time, the unlink included.
TEST(Connect, ACloseAsTheConnectionOpensCountsAsSent) {
  support::RigOptions options;
  options.time_scale = 10;  // back-offs of 0.1, 0.2, 0.4 s
  LinkedDaemon rig(options);
  auto& service = rig.service();
  pid_t holder = holder_of(rig);
  service.close_openings(1000, "not now");
  rig.connection().drop();
  auto closes = [](const std::string& err) {
    size_t n = 0;
    for (size_t at = err.find("connection closed: 1000 not now"); at != std::string::npos;
         at = err.find("connection closed: 1000 not now", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(rig.daemon().wait_until([&](const std::string&, const std::string& err) { return closes(err) >= 3; },
                                      long_wait))
      << rig.daemon().err();
  EXPECT_EQ(rig.daemon().err().find("connection: "), std::string::npos) << rig.daemon().err();

  service.close_openings(4401, "unlinked");
  ASSERT_EQ(rig.daemon().wait_exit(long_wait), 1) << rig.daemon().err();
  auto states = states_of(rig);
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(states.end() - 3, states.end()),
            (std::vector<std::string>{state_line(rig, service, "online"), state_line(rig, service, "offline"),
                                      state_line(rig, service, "unlinked")}));
  EXPECT_TRUE(support::wait_gone(holder)) << "the holder was told to stop";
}

TEST(Connect, UnauthorizedOpeningUnlinks) {
  LinkedDaemon rig;
  auto& service = rig.service();
  service.refuse_openings(401);
  rig.connection().drop();
  auto code = rig.daemon().wait_exit(long_wait);
  ASSERT_EQ(code, 1);
  auto lines = rig.daemon().out_lines();
  ASSERT_GE(lines.size(), 3u);
  std::vector<std::string> last(lines.end() - 3, lines.end());
  EXPECT_EQ(last, (std::vector<std::string>{state_line(rig, service, "connecting"),
                                            state_line(rig, service, "offline"),
                                            state_line(rig, service, "unlinked")}));
  EXPECT_NE(rig.daemon().err().find("connection closed: the server went away"), std::string::npos);
}

TEST(Connect, BackOffGrowsWithJitter) {
  support::RigOptions options;
  options.time_scale = 10;  // back-offs of 0.1, 0.2, 0.4, 0.8, 1.6 s
  LinkedDaemon rig(options);
  rig.service().refuse_openings(503);
  rig.connection().drop();
  auto waits = [](const std::string& err) {
    std::vector<double> found;
    static const std::regex line(R"(connecting again in (\d+\.\d) s)");
    for (std::sregex_iterator i(err.begin(), err.end(), line), end; i != end; ++i) found.push_back(std::stod((*i)[1]));
    return found;
  };
  ASSERT_TRUE(rig.daemon().wait_until([&](const std::string&, const std::string& err) { return waits(err).size() >= 6; },
                                      long_wait))
      << rig.daemon().err();
  auto found = waits(rig.daemon().err());
  // The first wait follows the dropped connection (back-off reset to the
  // start when it opened); then each failed opening doubles it.
  double backoff = 0.1;
  for (size_t i = 0; i < 6; ++i, backoff *= 2) {
    SCOPED_TRACE(i);
    EXPECT_GE(found[i], 0.75 * backoff - 0.05);
    EXPECT_LE(found[i], 1.25 * backoff + 0.05);
  }
  EXPECT_NE(rig.daemon().err().find("connection: the server answered 503 instead of opening the connection"),
            std::string::npos);
}

TEST(Connect, PingsAndEndsASilentSession) {
  support::RigOptions options;
  options.time_scale = 30;  // pings every second, silence limit 3 s
  LinkedDaemon rig(options);
  ASSERT_TRUE(rig.connection().wait_pings(4, long_wait));
  rig.connection().go_silent();
  ASSERT_TRUE(rig.daemon().wait_err("connection: heard nothing from the server for 3 seconds", long_wait))
      << rig.daemon().err();
  rig.reconnected();
  EXPECT_EQ(rig.request("ping")["result"], Json::object());
}

// The one check at the real interval: the first ping comes 30 s after the opening.
TEST(Connect, FirstPingComesAfterThirtySeconds) {
  LinkedDaemon rig;
  auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.connection().wait_pings(1, 120s));
  auto after = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(after, 29s);
  EXPECT_LE(after, 60s);
}

TEST(Connect, WithoutReportingStandardOutputHasOnlyTheLinkLine) {
  support::RigOptions options;
  options.report = false;
  LinkedDaemon rig(options);
  EXPECT_EQ(rig.request("ping")["result"], Json::object());
  auto lines = rig.daemon().out_lines();
  ASSERT_EQ(lines.size(), 1u) << rig.daemon().out();
  EXPECT_EQ(lines[0].find("Linked test-computer to Ostrel"), 0u);
}

TEST(Connect, WithoutConfigurationEndsBeforeAnyReport) {
  support::TempFolder folder;
  support::DaemonProcess daemon({"connect"}, support::daemon_env(folder, {}));
  ASSERT_EQ(daemon.wait_exit(long_wait), 1);
  EXPECT_EQ(daemon.out(), "");
  EXPECT_EQ(daemon.err().find("Error: "), 0u);
  EXPECT_NE(daemon.err().find("Caused by:"), std::string::npos);
}

// A second daemon of one configuration would take the holder's events from
// the first for good: it refuses to start, naming the one that runs.
TEST(Connect, OneDaemonRunsPerConfiguration) {
  support::RigOptions options;
  options.env = {{"SHELL", "/bin/bash"}};
  LinkedDaemon rig(options);
  const std::string refused = fmt::format(
      "Error: tillerd connect already runs for {} as process {}: end it before starting another\n",
      rig.config_path(), rig.daemon().pid());
  support::DaemonProcess second({"connect"}, rig.env());
  ASSERT_EQ(second.wait_exit(long_wait), 1);
  EXPECT_EQ(second.err(), refused);
  // A link that would go on to connect is refused before it uses its code.
  support::DaemonProcess link({"link", "--server", rig.service().url(), "--code", "ANOTHER-CODE"}, rig.env());
  ASSERT_EQ(link.wait_exit(long_wait), 1);
  EXPECT_EQ(link.err(), refused);
  EXPECT_EQ(rig.service().link_requests().size(), 1u);

  // The lock file lies where an agent listing the folder meets it. The file
  // tools run in the daemon's own process: reading the file must not let
  // the lock go.
  const std::string lock_file = rig.config_path() + ".lock";
  Json read = rig.call("read", {{"file_path", lock_file}});
  ASSERT_FALSE(read["isError"].get<bool>()) << read.dump();
  EXPECT_NE(read["content"][0]["text"].get<std::string>().find(std::to_string(rig.daemon().pid())), std::string::npos)
      << read.dump();
  support::DaemonProcess after_read({"connect"}, rig.env());
  ASSERT_EQ(after_read.wait_exit(long_wait), 1);
  EXPECT_EQ(after_read.err(), refused);

  // The first daemon still hears its terminals.
  Json opened = rig.call("terminal_open");
  ASSERT_FALSE(opened["isError"].get<bool>()) << opened.dump();
  std::string id = Json::parse(opened["content"][0]["text"].get<std::string>())["id"];
  bool announced = false;
  while (!announced) {
    auto next = rig.connection().next_json(long_wait);
    ASSERT_TRUE(next) << "no surfaces/changed names " << id;
    if ((*next)["method"] != "surfaces/changed") continue;
    for (const auto& terminal : (*next)["params"]["surfaces"]) announced = announced || terminal["id"] == id;
  }

  // The lock's file is the user's alone, and neither the holder nor the
  // terminal's shell holds it open.
  struct stat lock_stat {};
  ASSERT_EQ(::stat(lock_file.c_str(), &lock_stat), 0) << lock_file;
  EXPECT_EQ(lock_stat.st_mode & 07777, 0600u);
  pid_t holder = support::HolderPeer(support::holder_socket(rig.folder())).holder_pid();
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(holder) + "/fd")) {
    std::error_code ignored;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ignored), lock_file);
  }
  Json shell_fds = rig.call("terminal_send", {{"terminal", id}, {"text", "ls -l /proc/$$/fd/"}, {"key", "enter"}});
  EXPECT_EQ(shell_fds["content"][0]["text"].get<std::string>().find(".lock"), std::string::npos) << shell_fds.dump();

  // Killed, the first lets go: the next one runs.
  rig.daemon().signal(SIGKILL);
  ASSERT_TRUE(rig.daemon().wait_exit(long_wait));
  support::DaemonProcess again({"connect"}, rig.env());
  rig.reconnected();
  EXPECT_EQ(rig.request("ping")["result"], Json::object());
}

// The lock is the file's, not its path's: a second daemon of the same file
// is refused whatever path names it and whatever its temporary folder and
// user name, which each give it another private folder and holder.
TEST(Connect, OneDaemonRunsPerConfigurationFileWhateverNamesIt) {
  LinkedDaemon rig;
  support::TempFolder other;
  std::filesystem::create_symlink(rig.config_path(), rig.folder() / "linked.json");
  std::filesystem::create_directory_symlink(rig.folder().path(), other / "alias");
  struct Case {
    std::string what;
    std::string config, tmpdir, user;
  };
  const std::string user = tillerd::user_name();
  const std::vector<Case> cases{
      {"a link to the file", rig.folder() / "linked.json", rig.folder().path(), user},
      {"a link to its folder", other / "alias/computer.json", rig.folder().path(), user},
      {"another TMPDIR", rig.config_path(), other.path(), user},
      {"another USER", rig.config_path(), rig.folder().path(), user + "-else"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = with(rig.env(), {{"TILLERD_CONFIG", c.config}, {"TMPDIR", c.tmpdir}, {"USER", c.user}});
    // A daemon that ran after all started a holder of its own: it goes too.
    const std::string own_holder = c.tmpdir + "/ostrel-" + c.user + "/" + tillerd::held::socket_name(c.config);
    struct StopHolder {
      std::string socket;
      ~StopHolder() { support::stop_holder(socket); }
    } stop{own_holder};
    const std::string refused = fmt::format(
        "Error: tillerd connect already runs for {} as process {}: end it before starting another\n", c.config,
        rig.daemon().pid());
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"connect"},
          std::vector<std::string>{"link", "--server", rig.service().url(), "--code", "ANOTHER-CODE"}}) {
      support::DaemonProcess second(arguments, env);
      EXPECT_EQ(second.wait_exit(long_wait), 1) << arguments[0];
      EXPECT_EQ(second.err(), refused) << arguments[0];
    }
  }
  EXPECT_EQ(rig.service().link_requests().size(), 1u);
  EXPECT_EQ(rig.request("ping")["result"], Json::object());

  // Something in the lock file's place is no reason to lock elsewhere,
  // where daemons of another TMPDIR or USER would not meet: they refuse to
  // start, saying why.
  rig.daemon().signal(SIGKILL);
  ASSERT_TRUE(rig.daemon().wait_exit(long_wait));
  const std::string lock_file = rig.config_path() + ".lock";
  struct Planted {
    std::string what;
    std::function<void()> plant;
  };
  const std::vector<Planted> planted{
      {"a folder", [&] { std::filesystem::create_directory(lock_file); }},
      {"a link to a file", [&] { std::filesystem::create_symlink(rig.config_path(), lock_file); }},
      {"a dangling link", [&] { std::filesystem::create_symlink(other / "nothing", lock_file); }},
  };
  const size_t openings = rig.service().openings();
  for (const auto& p : planted) {
    SCOPED_TRACE(p.what);
    std::filesystem::remove_all(lock_file);
    p.plant();
    support::DaemonProcess refused({"connect"}, rig.env());
    EXPECT_EQ(refused.wait_exit(long_wait), 1);
    EXPECT_EQ(refused.err(), fmt::format("Error: {} isn't a file: remove it\n", lock_file));
  }
  EXPECT_EQ(rig.service().openings(), openings);
}

// Where the configuration's folder takes no new file, the lock lies in the
// private folder, and daemons of one TMPDIR and USER still meet there,
// whatever path names the configuration.
TEST(Connect, WhereTheFolderTakesNoFileTheDaemonsMeetInThePrivateFolder) {
  LinkedDaemon rig;
  rig.daemon().signal(SIGKILL);
  ASSERT_TRUE(rig.daemon().wait_exit(long_wait));
  const std::filesystem::path sealed = std::filesystem::path(rig.folder().path()) / "sealed";
  std::filesystem::create_directory(sealed);
  std::filesystem::copy_file(rig.config_path(), sealed / "computer.json");
  std::filesystem::create_symlink(sealed / "computer.json", rig.folder() / "linked.json");
  // A folder that is not ours to write in, or, for root, whom modes do not
  // stop, a read-only mount of it in a mount namespace of the daemon's own.
  std::string program = TILLERD_BINARY;
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    if (std::system("/usr/bin/unshare -m --propagation private mount -t tmpfs none /mnt >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no mount namespace here to make a read-only folder in";
    }
    program = "/usr/bin/unshare";
    prefix = {"-m", "--propagation", "private", "sh", "-c",
              "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"", sealed.string(),
              TILLERD_BINARY};
  } else {
    std::filesystem::permissions(sealed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  auto start = [&](const std::string& config) {
    std::vector<std::string> arguments = prefix;
    arguments.push_back("connect");
    return std::make_unique<support::DaemonProcess>(arguments, with(rig.env(), {{"TILLERD_CONFIG", config}}),
                                                    program);
  };
  auto first = start((sealed / "computer.json").string());
  rig.reconnected();
  auto second = start(rig.folder() / "linked.json");
  ASSERT_EQ(second->wait_exit(long_wait), 1);
  EXPECT_EQ(second->err(), fmt::format("Error: tillerd connect already runs for {} as process {}: end it before "
                                       "starting another\n",
                                       rig.folder() / "linked.json", first->pid()));
  EXPECT_FALSE(std::filesystem::exists(sealed / "computer.json.lock"));
  std::filesystem::permissions(sealed, std::filesystem::perms::owner_all);
}

// The link code is a secret: ps must not show it for the daemon's life.
TEST(Connect, TheLinkCodeLeavesTheCommandLine) {
  LinkedDaemon rig;
  std::ifstream in("/proc/" + std::to_string(rig.daemon().pid()) + "/cmdline", std::ios::binary);
  std::string line(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> arguments;
  for (size_t at = 0; at < line.size();) {
    size_t end = line.find('\0', at);
    if (end == std::string::npos) end = line.size();
    arguments.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(arguments.size(), 6u) << line;
  EXPECT_EQ(arguments[1], "link");
  EXPECT_EQ(arguments[4], "--code");
  EXPECT_EQ(arguments[5], "");
  EXPECT_EQ(line.find(rig.service().options().code), std::string::npos) << line;
}

TEST(Jitter, FactorComesFromTheLastNanosecondDigits) {
  using namespace tillerd::linked;
  using std::chrono::system_clock;
  auto at = [](int64_t nanos) { return system_clock::time_point(std::chrono::nanoseconds(nanos)); };
  EXPECT_EQ(jitter(std::chrono::seconds(4), at(1'700'000'000'123'456'000)), std::chrono::seconds(3));
  EXPECT_EQ(jitter(std::chrono::seconds(4), at(1'700'000'000'000'000'500)), std::chrono::seconds(4));
  EXPECT_NEAR(jitter(std::chrono::seconds(4), at(1'700'000'000'000'000'999)).count(), 4'998'000'000, 10);
  EXPECT_EQ(jitter(std::chrono::seconds(4), at(-5)), std::chrono::seconds(3));

  std::vector<int64_t> seconds;
  Duration backoff = std::chrono::seconds(1);
  for (int i = 0; i < 9; ++i) {
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
    backoff = next_backoff(backoff, std::chrono::seconds(60));
  }
  EXPECT_EQ(seconds, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

}  // namespace
