// The holder and its client: the protocol byte for byte against the real
// `tillerd hold`, the client against a scripted holder in this process, and
// finding, starting and replacing holders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "binary.hpp"
#include "held/held.hpp"
#include "held/start.hpp"
#include "held/wire.hpp"
#include "holder_peer.hpp"
#include "own_folder.hpp"
#include "path.hpp"
#include "channel.hpp"
#include "surfaces/command_run.hpp"
#include "surfaces/surfaces.hpp"
#include "temp_folder.hpp"

namespace tillerd::held {
namespace {

using namespace std::chrono_literals;
using support::HeldHolder;
using support::HolderPeer;

// Pins the names derived from a key: the socket and the log share one stem built from the key and
// differ only in suffix, and even the empty key gets a stem of its own.
TEST(HolderNames, HashTheKey) {
  struct Case {
    std::string key, socket, log;
  };
  for (const auto& c : std::vector<Case>{{"", "hcbf29ce484222325.sock", "hcbf29ce484222325.log"},
                                         {"abc", "he71fa2190541574b.sock", "he71fa2190541574b.log"}}) {
    EXPECT_EQ(socket_name(c.key), c.socket);
    EXPECT_EQ(log_name(c.key), c.log);
  }
  // The key is hashed exactly as given, with no path normalisation, so a doubled slash names a
  // different holder.
  EXPECT_NE(socket_name("/home/a/computer.json"), socket_name("/home/a//computer.json"));
}

// A real holder on a socket in a fresh folder.
class Holding : public ::testing::Test {
 protected:
  // Declared before socket and log because both are built from it; members initialise in
  // declaration order, so moving it below them would join paths onto an unconstructed folder.
  support::TempFolder folder;
  std::string socket = folder / "h.sock";
  std::string log = folder / "h.log";
};

// What a fresh registry answers, as the holder's reply to request `id`.
std::string registry_reply(int id, const std::string& method, const Json& params) {
  // Builds the expected reply by asking a freshly made registry the same question, so the test
  // follows whatever the registry answers instead of a copied string; an error becomes its short
  // form beside the request's id.
  auto answer = surfaces::Surfaces::make()->request(method, params);
  if (answer) return json::compact(Json{{"id", id}, {"result", *answer}});
  return json::compact(Json{{"error", answer.error().short_form()}, {"id", id}});
}

// All cases share one connection and compare reply text exactly; the table shows a request
// accepted as an object or as a positional array (id, method, params), a missing id answered with
// null, and field errors worded as the holder's decoder reports them.
TEST_F(Holding, AnswersEveryRequestByteForByte) {
  HeldHolder holder(socket, log);
  HolderPeer peer(socket);
  // The holder greets every new connection with its protocol version before reading anything.
  EXPECT_EQ(peer.line(), R"({"holder":1})");
  struct Case {
    std::string sent, reply;
  };
  // The last two cases are notifications with no reply, marked by an empty expected string.
  std::vector<Case> cases{
      {R"({"id":1,"method":"nope"})", R"({"error":"the holder doesn't know 'nope'","id":1})"},
      {R"({"method":"Tool","params":{}})", R"({"error":"the holder doesn't know 'Tool'","id":null})"},
      {R"({"id":null,"method":"nope"})", R"({"error":"the holder doesn't know 'nope'","id":null})"},
      {R"([3,"nope",null])", R"({"error":"the holder doesn't know 'nope'","id":3})"},
      {R"({"id":4,"method":"tool","params":{"arguments":{},"by":"agent","name":"x"}})",
       R"({"error":"there is no terminal tool 'x'","id":4})"},
      {R"({"id":5,"method":"tool","params":["x",null,"agent"]})",
       R"({"error":"there is no terminal tool 'x'","id":5})"},
      {R"({"id":6,"method":"tool","params":{"by":"agent","name":"x"}})",
       R"({"error":"missing field `arguments`","id":6})"},
      {R"({"id":7,"method":"tool","params":5})",
       R"({"error":"invalid type: integer `5`, expected struct Tool","id":7})"},
      {R"({"id":8,"method":"tool"})", R"({"error":"invalid type: null, expected struct Tool","id":8})"},
      {R"({"id":9,"method":"runCommand","params":{"by":"a","command":"ls","timeout_ms":5}})",
       R"({"error":"missing field `cwd`","id":9})"},
      {R"({"id":10,"method":"runCommand","params":{"by":"a","command":"ls","cwd":"/","timeout_ms":-1}})",
       R"({"error":"invalid value: integer `-1`, expected u64","id":10})"},
      {R"({"id":11,"method":"runCommand","params":"x"})",
       R"({"error":"invalid type: string \"x\", expected struct RunCommand","id":11})"},
      {R"({"id":12,"method":"request","params":7})", registry_reply(12, "", nullptr)},
      {R"({"id":13,"method":"request","params":{"method":"surfaces/nope","params":[1]}})",
       registry_reply(13, "surfaces/nope", Json::array({1}))},
      // A line editor drops a NUL and runs what follows: nothing opens or runs.
      {R"({"id":17,"method":"runCommand","params":{"by":"a","command":"true\u0000; true","cwd":"/","timeout_ms":5}})",
       R"({"error":"the command holds a NUL byte, which bash can't take: remove it","id":17})"},
      {R"({"id":18,"method":"request","params":{"method":"surfaces/open","params":{"command":"true\u0000; true"}}})",
       R"({"error":"the command holds a NUL byte, which bash can't take: remove it","id":18})"},
      {R"({"id":19,"method":"request","params":{"method":"surfaces/list","params":{}}})",
       R"({"id":19,"result":{"surfaces":[]}})"},
      {R"({"id":14,"method":"connected","extra":1})", ""},
      {R"({"id":15,"method":"disconnected"})", ""},
  };
  // An empty expected reply means the holder sends nothing back, so no line is read; reading one
  // would block until the next real reply and mismatch it.
  for (const auto& c : cases) {
    peer.send(c.sent + "\n");
    if (c.reply.empty()) continue;
    EXPECT_EQ(peer.line(), c.reply) << c.sent;
  }
  // "connected" and "disconnected" have no reply: the next line answers the next request.
  peer.send("{\"id\":16,\"method\":\"nope\"}\n");
  // The earlier "connected" can make the holder push event lines such as surfaces/changed, so
  // those are skipped before the reply is compared.
  auto next = peer.line();
  while (next && next->starts_with("{\"event\"")) next = peer.line();
  EXPECT_EQ(next, R"({"error":"the holder doesn't know 'nope'","id":16})");
}

// The next line that is no event; nothing in time.
std::optional<std::string> reply_line(HolderPeer& peer, size_t* events = nullptr) {
  // Returns the first line that is not an event, or nothing when peer.line gives nothing in time;
  // the optional counter lets a caller check how many events arrived before that reply.
  for (;;) {
    auto line = peer.line();
    if (!line || !line->starts_with("{\"event\"")) return line;
    if (events) ++*events;
  }
}

// Two daemons hand the notifications back and forth, the one that had them
// saying "disconnected" at the moment the other says "connected": the
// registry's changes always reach the one that said "connected" last.
TEST_F(Holding, TheLatestConnectedKeepsTheEventsWhateverTheOtherSays) {
  // HOME and TMPDIR inside the test folder keep the opened terminal off the user's own files;
  // SHELL picks the shell the terminal runs.
  HeldHolder holder(socket, log, {{"HOME", folder.path()}, {"TMPDIR", folder.path()}, {"SHELL", "/bin/sh"}});
  HolderPeer peers[2] = {HolderPeer(socket), HolderPeer(socket)};
  for (auto& peer : peers) ASSERT_EQ(peer.line(), R"({"holder":1})");
  peers[0].send(R"({"id":1,"method":"request","params":{"method":"surfaces/open","params":{}}})" "\n");
  // value_or("") turns a missing reply into a parse failure that the next assertion reports,
  // rather than an exception.
  auto opened = json::parse(reply_line(peers[0]).value_or(""));
  ASSERT_TRUE(opened && opened->contains("result")) << reply_line(peers[0]).value_or("");
  std::string id = (*opened)["result"]["surface"]["id"];
  // A request the holder rejects serves as a barrier: once its reply arrives, the holder has
  // handled every line sent before it on that connection.
  auto round_trip = [](HolderPeer& peer, size_t* events = nullptr) {
    peer.send(R"({"id":2,"method":"nope"})" "\n");
    return reply_line(peer, events).has_value();
  };

  // A hundred rounds, with the two peers swapping the older and newer roles each time through i %
  // 2.
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    HolderPeer& older = peers[i % 2];
    HolderPeer& newer = peers[(i + 1) % 2];
    // The older peer first takes the events and waits for a round trip, so its "connected" is
    // settled before the race below begins.
    older.send(R"({"method":"connected"})" "\n");
    ASSERT_TRUE(round_trip(older));
    // Its "disconnected" and the newer peer's "connected" go out back to back on two connections,
    // so the holder may handle them in either order; the round trips on both make sure both are
    // handled before the change.
    older.send(R"({"method":"disconnected"})" "\n");
    newer.send(R"({"method":"connected"})" "\n");
    ASSERT_TRUE(round_trip(older));
    ASSERT_TRUE(round_trip(newer));
    // A different "by" each round, so every control request is a fresh change for the registry to
    // announce.
    newer.send(json::compact(Json{{"id", 3},
                                  {"method", "request"},
                                  {"params", {{"method", "surfaces/control"},
                                              {"params", {{"surface", id}, {"by", fmt::format("p{}", i)}}}}}}) +
               "\n");
    size_t events = 0;
    // Exactly one event must precede the reply on the newer peer, whatever order the two messages
    // above were handled in.
    ASSERT_EQ(reply_line(newer, &events), R"({"id":3,"result":{}})");
    EXPECT_EQ(events, 1u) << "the change was announced to the daemon that said connected last";
  }
}

// Each bad line gets a connection of its own; the holder must drop only that one and keep serving,
// which the last peer checks through the same pid.
TEST_F(Holding, ALineThatIsNoRequestEndsOnlyItsConnection) {
  HeldHolder holder(socket, log);
  // Bad lines: a negative id, an empty line, text that is not JSON, no method, a fractional id, a
  // byte that is not valid UTF-8, and a repeated key.
  for (std::string bad : {R"({"id":-1,"method":"nope"})", "", "not json", R"({"id":1})", R"({"id":1.5,"method":"x"})",
                          "{\"id\":1,\"method\":\"\xff\"}", R"({"method":"a","method":"b"})"}) {
    HolderPeer peer(socket);
    ASSERT_TRUE(peer.line());
    peer.send(bad + "\n");
    EXPECT_TRUE(peer.ended()) << bad;
  }
  HolderPeer peer(socket);
  EXPECT_EQ(peer.line(), R"({"holder":1})");
  EXPECT_EQ(peer.holder_pid(), holder.pid());
  // The log names the cause for the line that had an id but no method.
  EXPECT_NE(testing::read_file(log).find("a client went: missing field `method`"), std::string::npos)
      << testing::read_file(log);
}

TEST_F(Holding, StopEndsTheHolderWithoutAReply) {
  // Started without the HeldHolder wrapper, since the holder is expected to end itself here.
  pid_t pid = support::start_holder(socket, log);
  HolderPeer peer(socket);
  ASSERT_TRUE(peer.line());
  // Stop carries an id yet gets no reply: the connection simply ends.
  peer.send("{\"id\":1,\"method\":\"stop\"}\n");
  EXPECT_TRUE(peer.ended());
  EXPECT_TRUE(support::wait_gone(pid));
  EXPECT_NE(testing::read_file(log).find("asked to stop: ending the terminals"), std::string::npos);
}

TEST_F(Holding, HoldNeedsASocket) {
  // Runs the binary with no socket argument; the exit status and the whole error text are fixed.
  auto ran = testing::tillerd({"hold"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: hold needs the socket to listen on\n");
}

// The socket file's permission bits must be 0600, readable and writable by its owner only.
TEST_F(Holding, TheSocketIsForThisUserAlone) {
  HeldHolder holder(socket, log);
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second half needs root to switch to another user, so it is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Open every door the file system has, so the peer check alone must refuse.
  ::chmod(folder.path().c_str(), 0755);
  ::chmod(socket.c_str(), 0666);
  // The child becomes nobody and connects; exit codes: 0 closed with no greeting, 1 greeted, 2
  // neither within 30 s, 3 could not switch user, 4 an exception; _exit keeps the forked child
  // from running the parent's exit handlers.
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    try {
      HolderPeer peer(socket);
      auto greeting = peer.line(30s);
      ::_exit(greeting ? 1 : (peer.ended(30s) ? 0 : 2));
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
  // After refusing the other user, the holder still serves its own.
  HolderPeer ours(socket);
  EXPECT_EQ(ours.line(), R"({"holder":1})");
}

TEST_F(Holding, ASecondHolderLeavesTheFirstAlone) {
  HeldHolder first(socket, log);
  // The second holder is launched without waiting; it writes to the same log, which is polled
  // until its message appears or holder_wait passes.
  support::launch_holder(socket, log);
  std::string expected = "a holder already answers on " + socket;
  auto deadline = std::chrono::steady_clock::now() + support::holder_wait;
  while (testing::read_file(log).find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(testing::read_file(log).find(expected), std::string::npos);
  HolderPeer peer(socket);
  EXPECT_EQ(peer.line(), R"({"holder":1})");
  // The greeting comes from the first holder's pid, so the second one neither replaced nor
  // disturbed it.
  EXPECT_EQ(peer.holder_pid(), first.pid());
}

TEST_F(Holding, AStaleSocketIsReplaced) {
  {
    // Listening and then closing leaves the socket file behind with no listener, so connecting to
    // it is refused and the holder has to replace the file.
    auto stale = wire::listen(socket);
    ASSERT_TRUE(stale);
    ::close(*stale);  // the file stays, nobody listens
  }
  HeldHolder holder(socket, log);
  HolderPeer peer(socket);
  EXPECT_EQ(peer.line(), R"({"holder":1})");
}

TEST_F(Holding, KeepsNoDescriptorOfWhoStartedIt) {
  // A pipe we leave open (not close-on-exec) in the starter: the holder must not keep it.
  int leak[2];
  // pipe() sets no close-on-exec flag, so a plain fork and exec would hand the writing end to the
  // holder.
  ASSERT_EQ(::pipe(leak), 0);
  // Records what the writing end points to in /proc, to compare with each of the holder's
  // descriptors.
  std::string pipe = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(leak[1])).string();
  HeldHolder holder(socket, log);

  // The holder is live: the connection through which its start was checked
  // may close while we look, so an entry that is gone by the time it is
  // read is one the holder let go of. Any other failure is the test's.
  std::string fds = "/proc/" + std::to_string(holder.pid()) + "/fd";
  // The error_code overloads report a failure instead of throwing, which lets a descriptor that
  // closes during the walk be told apart.
  std::error_code ec;
  std::filesystem::directory_iterator entry(fds, ec), end;
  ASSERT_FALSE(ec) << fds << ": " << ec.message();
  int seen = 0;
  for (; entry != end; entry.increment(ec)) {
    auto target = std::filesystem::read_symlink(entry->path(), ec);
    // A descriptor gone by the time it is read was closed by the holder, so it is skipped.
    if (ec == std::errc::no_such_file_or_directory) continue;
    ASSERT_FALSE(ec) << entry->path() << ": " << ec.message();
    int n = std::stoi(entry->path().filename().string());
    ++seen;
    EXPECT_NE(target.string(), pipe) << "descriptor " << n << " is the starter's pipe";
    // Standard input and output go to /dev/null, and standard error goes to the log.
    if (n == 0 || n == 1) {
      EXPECT_EQ(target, "/dev/null");
    } else if (n == 2) {
      EXPECT_EQ(target, log);
    }
  }
  ASSERT_FALSE(ec) << fds << ": " << ec.message();
  // At least three entries prove the walk actually covered the standard streams.
  EXPECT_GE(seen, 3) << "the walk missed the standard streams";

  ::close(leak[1]);
  // Not blocking: a writing end kept anywhere shows as "nothing yet", not as a hang.
  ASSERT_EQ(::fcntl(leak[0], F_SETFL, O_NONBLOCK), 0);
  char c;
  // With our writing end closed, read returns 0 only when no other process holds one.
  EXPECT_EQ(::read(leak[0], &c, 1), 0);  // end of file: no one else holds the writing end
  ::close(leak[0]);
}

// The idle watchdog, with every interval divided by 60: a check every 83 ms,
// ending after 1 s without connections and terminals.
TEST_F(Holding, EndsWhenIdleButNotWhileConnected) {
  // Scale 60 turns the checks into 83 ms and the idle limit into 1 s.
  support::EnvChanges fast{{"TILLERD_TEST_TIME_SCALE", "60"}};
  pid_t pid = support::start_holder(socket, log, fast);
  {
    HolderPeer peer(socket);
    ASSERT_TRUE(peer.line());
    // Nothing to wait for: a holder that ended now would have done so within
    // one idle limit and a check.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(support::gone(pid));
  }
  // Leaving the block closes the only connection; with no terminals either, the holder must end.
  EXPECT_TRUE(support::wait_gone(pid));
  EXPECT_NE(testing::read_file(log).find("no terminals and no one to hold them for: ending"), std::string::npos);
}

TEST_F(Holding, EndsAMinuteAfterNobodyCame) {
  // nullopt removes the variable, so the unscaled intervals apply; 180 s bounds the wait and 50 s
  // leaves slack below a minute.
  pid_t pid = support::start_holder(socket, log, {{"TILLERD_TEST_TIME_SCALE", std::nullopt}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(support::wait_gone(pid, 180s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50s);
}

// A holder played by the test: it accepts one connection and does what the test says.
class Scripted : public ::testing::Test {
 protected:
  // Listens on the socket and starts accepting on another thread, so a client can connect before
  // the test decides how to greet it.
  void SetUp() override {
    auto fd = wire::listen(socket);
    ASSERT_TRUE(fd) << fd.error().short_form();
    listener = *fd;
    accepted = std::async(std::launch::async, [this] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
  }
  // shutdown wakes an accept still waiting, so the future can finish before the listener is
  // closed.
  void TearDown() override {
    if (conn >= 0) ::close(conn);
    ::shutdown(listener, SHUT_RDWR);  // wakes an accept nobody came to
    ::close(listener);
  }
  // Accepts the client's connection and greets it with `greeting` (nothing: no greeting).
  void greet(const std::optional<std::string>& greeting = R"({"holder":1})") {
    // Takes the accepted connection from the future; each greet needs a freshly started accept,
    // since a future yields its value once.
    conn = accepted.get();
    ASSERT_GE(conn, 0);
    lines.emplace(conn);
    if (greeting) say(*greeting);
  }
  void say(const std::string& line) { ASSERT_TRUE(wire::write_all(conn, line + "\n")); }
  // Gives "(nothing)" when no line arrives within holder_wait or the connection has ended, so
  // assertions show a readable value instead of failing on access.
  std::string heard() {
    auto line = lines->next(std::chrono::steady_clock::now() + support::holder_wait);
    if (!line || !*line) return "(nothing)";
    return **line;
  }
  // Held::connect blocks until it is greeted, so it runs on another thread while this one accepts
  // and greets.
  std::shared_ptr<Held> connected() {
    auto held = std::async(std::launch::async, [this] { return Held::connect(socket); });
    greet();
    auto got = held.get();
    EXPECT_TRUE(got) << got.error().short_form();
    return got ? *got : nullptr;
  }

  support::TempFolder folder;
  std::string socket = folder / "s";
  int listener = -1;
  int conn = -1;
  std::future<int> accepted;
  std::optional<wire::LineReader> lines;
};

TEST_F(Scripted, AHolderOfAnotherProtocolIsToldToStop) {
  struct Case {
    std::string greeting, version;
  };
  // Any greeting other than holder 1 gets a stop, and connect fails with the version written as
  // JSON: a missing key gives null, a string keeps its quotes.
  for (const auto& c : std::vector<Case>{{R"({"holder":2})", "2"},
                                         {R"({"other":1})", "null"},
                                         {R"({"holder":"1"})", "\"1\""},
                                         {R"({"holder":1.5})", "1.5"},
                                         {"[1]", "null"}}) {
    auto held = std::async(std::launch::async, [this] { return Held::connect(socket); });
    greet(c.greeting);
    EXPECT_EQ(heard(), R"({"method":"stop"})");
    ::close(conn);
    conn = -1;
    auto got = held.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().short_form(), "the holder speaks protocol " + c.version + ", not 1");
    accepted = std::async(std::launch::async, [this] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
  }
}

TEST_F(Scripted, AHolderThatSaysNothingOrNoJsonIsRefused) {
  auto held = std::async(std::launch::async, [this] { return Held::connect(socket); });
  // A holder that closes without greeting is reported as saying nothing; a greeting that is not
  // JSON fails with the parser's own error.
  greet(std::nullopt);
  ::close(conn);
  conn = -1;
  EXPECT_EQ(held.get().error().short_form(), "the holder said nothing");

  accepted = std::async(std::launch::async, [this] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
  held = std::async(std::launch::async, [this] { return Held::connect(socket); });
  greet("hello");
  auto got = held.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().short_form(), json::parse("hello").error().short_form());
}

TEST_F(Scripted, AHolderThatNeverGreetsIsGivenUpAfterFiveSeconds) {
  auto held = std::async(std::launch::async, [this] { return Held::connect(socket); });
  // The connection stays open and silent, so connect has to give up on its own clock after 5 s.
  greet(std::nullopt);
  auto got = held.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().short_form(), "the holder didn't greet within 5 s");
}

// Ids count from 1 in call order; replies with a string id, an unknown id or no id are ignored,
// and a reply finds its call by id even when the replies come out of order.
TEST_F(Scripted, RepliesFindTheirCallsById) {
  auto held = connected();
  ASSERT_TRUE(held);
  auto first = std::async(std::launch::async, [&] { return held->call("a", Json{{"n", 1}}); });
  std::string one = heard();
  auto second = std::async(std::launch::async, [&] { return held->call("b", nullptr); });
  std::string two = heard();
  EXPECT_EQ(one, R"({"id":1,"method":"a","params":{"n":1}})");
  EXPECT_EQ(two, R"({"id":2,"method":"b","params":null})");
  say(R"({"id":"1","result":"a string id"})");
  say(R"({"id":99,"result":"nobody asked"})");
  say(R"({"result":"no id"})");
  say(R"({"id":2,"result":{"second":true}})");
  // An error reply's text becomes the whole message, with no causes split off at the colon.
  say(R"({"error":"outer: inner","id":1})");
  auto b = second.get();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, Json({{"second", true}}));
  auto a = first.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "outer: inner");
  EXPECT_TRUE(a.error().causes().empty());

  struct Case {
    std::string reply;
    std::optional<Json> value;
    std::string error;
  };
  // The ids go on from 3, since the two calls above used 1 and 2.
  uint64_t id = 3;
  // An error that is not a string gives "failed"; a reply with neither result nor error succeeds
  // with null.
  for (const auto& c : std::vector<Case>{{R"("error":5)", std::nullopt, "failed"},
                                         {R"("error":null)", std::nullopt, "failed"},
                                         {R"("other":1)", Json(nullptr), ""},
                                         {R"("result":[1,2])", Json::array({1, 2}), ""}}) {
    auto call = std::async(std::launch::async, [&] { return held->call("c", nullptr); });
    EXPECT_EQ(heard(), fmt::format(R"({{"id":{},"method":"c","params":null}})", id));
    say(fmt::format(R"({{{},"id":{}}})", c.reply, id));
    auto got = call.get();
    if (c.value) {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().short_form(), c.error);
    }
    ++id;
  }
}

TEST_F(Scripted, RequestsAreWrittenAsTheHolderReadsThem) {
  auto held = connected();
  ASSERT_TRUE(held);
  // Not a terminal tool: nothing is sent, and the caller goes on to other tools.
  EXPECT_FALSE(held->run("bash", Json::object(), "agent"));
  auto run = std::async(std::launch::async, [&] {
    // duration_cast truncates, so 1.9999 s goes out as 1999 ms.
    return held->run_command("agent", "ls", std::nullopt, "/tmp",
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::duration<double>(1.9999)));
  });
  EXPECT_EQ(heard(),
            R"({"id":1,"method":"runCommand","params":{"by":"agent","command":"ls","cwd":"/tmp","terminal":null,"timeout_ms":1999}})");
  // The result goes through command_run_from, so a kind it refuses fails the same way here.
  say(R"({"id":1,"result":{"kind":"running"}})");
  auto ran = run.get();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().short_form(), surfaces::command_run_from(Json{{"kind", "running"}}).error().short_form());

  auto asked = std::async(std::launch::async, [&] { return held->request("surfaces/list", Json{{"a", 1}}); });
  EXPECT_EQ(heard(), R"({"id":2,"method":"request","params":{"method":"surfaces/list","params":{"a":1}}})");
  say(R"({"id":2,"result":[]})");
  EXPECT_EQ(*asked.get(), Json::array());

  // A folder that is not valid UTF-8 is refused before anything is sent, with the bad byte shown
  // as a replacement character in the message.
  EXPECT_EQ(held->run_command("agent", "ls", "t1", "/tmp/\xff", 1s).error().short_form(),
            "the folder /tmp/\xef\xbf\xbd is not valid UTF-8");
  // Stop has no id and waits for no reply.
  held->stop();
  EXPECT_EQ(heard(), R"({"method":"stop"})");
}

TEST_F(Scripted, EventsGoToTheSinkWhileASessionIsOpen) {
  auto held = connected();
  ASSERT_TRUE(held);
  Channel<Json> got;
  // An event that arrives with no sink set is dropped.
  say(R"({"event":{"dropped":true}})");  // no sink yet
  auto call = std::async(std::launch::async, [&] { return held->call("x", nullptr); });
  heard();
  say(R"({"id":1,"result":0})");
  // The finished call proves the reader has passed the earlier event before the sink is set, so
  // that event cannot reach it.
  EXPECT_TRUE(call.get());  // so the reader is past the event
  // Setting the sink also sends "connected" to the holder.
  held->connected([&](Json value) { return got.send(std::move(value)); });
  EXPECT_EQ(heard(), R"({"method":"connected"})");
  say(R"({"event":{"jsonrpc":"2.0","method":"surfaces/changed"}})");
  // A line with an event field is treated as an event even when it has an id, and a null event is
  // passed on as null.
  say(R"({"event":null,"id":1})");
  EXPECT_EQ(got.receive(), Json({{"jsonrpc", "2.0"}, {"method", "surfaces/changed"}}));
  EXPECT_EQ(got.receive(), Json(nullptr));
  // After "disconnected" events are dropped again; the round trip makes sure the reader is past
  // the "after" event, and the closed channel shows nothing was queued.
  held->disconnected();
  EXPECT_EQ(heard(), R"({"method":"disconnected"})");
  say(R"({"event":{"after":true}})");
  call = std::async(std::launch::async, [&] { return held->call("x", nullptr); });
  heard();
  say(R"({"id":2,"result":0})");
  EXPECT_TRUE(call.get());
  got.close();
  EXPECT_FALSE(got.receive());
}

TEST_F(Scripted, CallsFailAtOnceWhenTheHolderGoes) {
  auto held = connected();
  ASSERT_TRUE(held);
  auto waiting = std::async(std::launch::async, [&] { return held->call("tool", Json::object()); });
  heard();
  ::close(conn);
  conn = -1;
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().short_form(), "the terminals' holder went, and its terminals with it");
  auto later = held->call("tool", Json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().short_form(), Error::system(EPIPE).short_form());
}

TEST_F(Scripted, ALineThatIsNotJsonEndsTheReader) {
  auto held = connected();
  ASSERT_TRUE(held);
  auto waiting = std::async(std::launch::async, [&] { return held->call("tool", Json::object()); });
  heard();
  // A line that is not JSON is treated like the holder going: the waiting call fails and the
  // client closes the connection.
  say("{not json");
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().short_form(), "the terminals' holder went, and its terminals with it");
  EXPECT_EQ(heard(), "(nothing)");  // and the connection is closed
}

// Finding and starting real holders through the private folder.
class Reaching : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", folder.path().c_str(), 1);
    ::setenv("USER", "ann", 1);
    ::unsetenv("TILLERD_TEST_TIME_SCALE");
  }
  void TearDown() override {
    // Stops the holder of every key reached, once per reach, including repeated keys.
    for (const auto& key : keys) support::stop_holder(socket_of(key));
  }
  std::string socket_of(const std::string& key) { return path::join(*own_folder(), socket_name(key)); }
  std::shared_ptr<Held> reach(const std::string& key) {
    keys.push_back(key);
    // Reuses a holder already answering on the key's socket or starts one from the built binary.
    auto held = reach_with(key, TILLERD_BINARY);
    EXPECT_TRUE(held) << held.error().short_form();
    return held ? *held : nullptr;
  }
  pid_t holder_of(const std::string& key) { return HolderPeer(socket_of(key)).holder_pid(); }

  support::TempFolder folder;
  std::vector<std::string> keys;
};

TEST_F(Reaching, OneHolderPerConfiguration) {
  auto a = reach("/x/computer.json");
  auto b = reach("/x/computer.json");
  auto c = reach("/y/computer.json");
  ASSERT_TRUE(a && b && c);
  // The same key reaches the same holder pid, a different key a different one, and every handle
  // gets the holder's own error.
  EXPECT_EQ(holder_of("/x/computer.json"), holder_of("/x/computer.json"));
  EXPECT_NE(holder_of("/x/computer.json"), holder_of("/y/computer.json"));
  for (auto& held : {a, b, c}) {
    auto answer = held->call("nope", nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().short_form(), "the holder doesn't know 'nope'");
  }
  EXPECT_TRUE(std::filesystem::exists(path::join(*own_folder(), log_name("/x/computer.json"))));
}

TEST_F(Reaching, AHolderOfAnotherProtocolIsReplaced) {
  std::string socket = socket_of("k");
  auto fd = wire::listen(socket);
  ASSERT_TRUE(fd);
  // The old holder: greets with version 2, and ends when told to stop.
  std::thread old([listener = *fd] {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    (void)wire::write_all(conn, "{\"holder\":2}\n");
    wire::LineReader lines(conn);
    auto line = lines.next();
    if (line && *line && **line == R"({"method":"stop"})") {
      ::close(listener);
      ::close(conn);
    }
  });
  auto held = reach("k");
  old.join();
  ASSERT_TRUE(held);
  HolderPeer peer(socket);
  EXPECT_EQ(peer.line(), R"({"holder":1})");
  EXPECT_NE(peer.holder_pid(), ::getpid());
}

TEST_F(Reaching, UnlinkingStopsTheHolder) {
  auto held = reach("k");
  ASSERT_TRUE(held);
  pid_t pid = holder_of("k");
  // Stopping through the handle ends the holder process, after which calls on that handle fail.
  held->stop();
  EXPECT_TRUE(support::wait_gone(pid));
  auto after = held->call("nope", nullptr);
  ASSERT_FALSE(after);
}

}  // namespace
}  // namespace tillerd::held
