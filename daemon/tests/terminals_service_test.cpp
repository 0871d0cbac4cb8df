// The terminal tools and the person's terminal requests end to end: the real
// daemon linked to the stand-in service, real shells in real terminals.
// Every exchange is read in arrival order, so a test knows exactly which
// notifications the daemon sent before each reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "linked_daemon.hpp"
#include "processes.hpp"
#include "text.hpp"

namespace {

using support::LinkedDaemon;
using tillerd::Json;
using Clock = std::chrono::steady_clock;

const std::string no_such = "there is no terminal tnope: it was closed or its shell exited";
const std::string someone_else = "someone else controls this terminal now: read it, and wait until they hand it back";

// Bash is named explicitly because the tests type bash syntax such as $((6*7)), read -t and exec
// bash, and rely on the shell's own echo and prompt behaviour.
support::RigOptions with_bash() {
  support::RigOptions options;
  options.env = {{"SHELL", "/bin/bash"}};
  return options;
}

// One request's outcome: the matching reply together with everything else that arrived first, so a
// test can check which announcements preceded the answer.
struct Exchange {
  Json reply;
  std::vector<Json> before;  // the notifications that arrived before the reply
};

class Session {
 public:
  // Defaults to a bash rig; the daemon is started by LinkedDaemon and lives as long as the
  // Session.
  explicit Session(support::RigOptions options = with_bash()) : rig_(std::move(options)) {}

  LinkedDaemon& rig() { return rig_; }
  // Every notification read so far, in order.
  std::vector<Json>& seen() { return seen_; }

  // Sends a JSON-RPC request with a fresh id and reads messages until the reply carrying that id
  // arrives, all within one support::long_wait deadline shared across the reads; it throws with
  // the daemon's stderr when nothing comes.
  Exchange ask(const std::string& method, const Json& params) {
    auto& connection = rig_.connection();
    int64_t id = connection.next_id();
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // A null params sends the request with no params field at all, which is how the tests exercise
    // requests without parameters.
    if (!params.is_null()) message["params"] = params;
    connection.send(message);
    Exchange out;
    auto deadline = Clock::now() + support::long_wait;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The remaining time is clamped at zero so a passed deadline still allows one non-negative
      // read instead of a negative duration.
      auto next = connection.next_json(std::max(left, std::chrono::milliseconds(0)));
      if (!next) throw std::runtime_error("no reply to " + method + "; tillerd's errors:\n" + rig_.daemon().err());
      // Only a message with this id and no method is the reply; anything carrying a method is
      // traffic from the daemon, even if its id happens to match.
      if (next->contains("id") && (*next)["id"] == id && !next->contains("method")) {
        out.reply = std::move(*next);
        return out;
      }
      // Each non-reply is kept twice: in the session-wide log and in this exchange's own list.
      seen_.push_back(*next);
      out.before.push_back(std::move(*next));
    }
  }

  // The tools/call result.
  Json call(const std::string& tool, const Json& arguments, const std::optional<std::string>& actor = {}) {
    // The actor travels in _meta.actor; without it the call is made as the default caller, which
    // the tests treat as the agent.
    Json params{{"name", tool}, {"arguments", arguments}};
    if (actor) params["_meta"] = Json{{"actor", *actor}};
    Json reply = ask("tools/call", params).reply;
    // Tool failures come back as results with isError set, so a reply without a result means the
    // JSON-RPC call itself failed, and that stops the test.
    if (!reply.contains("result")) throw std::runtime_error("tools/call failed: " + reply.dump());
    return reply["result"];
  }

  // A tool's answer, which must not be an error.
  Json answer(const std::string& tool, const Json& arguments, const std::optional<std::string>& actor = {}) {
    // The tool's JSON answer is the text of the first content item, parsed again as JSON.
    Json result = call(tool, arguments, actor);
    EXPECT_FALSE(result["isError"].get<bool>()) << tool << " " << arguments.dump() << ": " << result.dump();
    return Json::parse(result["content"][0]["text"].get<std::string>());
  }

  // A tool's error text.
  std::string failure(const std::string& tool, const Json& arguments, const std::optional<std::string>& actor = {}) {
    // Unlike answer, the text is returned raw because error texts are plain sentences, not JSON.
    Json result = call(tool, arguments, actor);
    EXPECT_TRUE(result["isError"].get<bool>()) << tool << " " << arguments.dump() << ": " << result.dump();
    return result["content"][0]["text"].get<std::string>();
  }

  // A person-side request's result, or its error message.
  Json result(const std::string& method, const Json& params) {
    // The result field is returned even when the expectation fails, so the caller sees null
    // instead of crashing.
    Json reply = ask(method, params).reply;
    EXPECT_TRUE(reply.contains("result")) << method << " " << params.dump() << ": " << reply.dump();
    return reply["result"];
  }
  std::string error(const std::string& method, const Json& params) {
    Json reply = ask(method, params).reply;
    // Person-side failures all use code -32000; a non-string message falls back to the whole reply
    // so the comparison still shows what came back.
    EXPECT_EQ(reply["error"]["code"], -32000) << method << " " << params.dump() << ": " << reply.dump();
    return reply["error"]["message"].is_string() ? reply["error"]["message"].get<std::string>() : reply.dump();
  }

  // A terminal opened by the agent, once its shell has settled at the prompt.
  std::string open() {
    // Opened without an actor, so the agent controls it.
    std::string id = answer("terminal_open", Json::object())["id"];
    settle(id);
    return id;
  }

  // Waits until the terminal is quiet, so that it announces nothing more by itself.
  void settle(const std::string& id) {
    // Each terminal_wait ends for one reason; output that is still arriving ends it otherwise, so
    // up to ten waits are tried before giving up.
    for (int i = 0; i < 10; ++i) {
      Json waited = answer("terminal_wait", {{"terminal", id}})["waited"];
      if (waited == "the output went quiet" || waited == "there was no output") return;
    }
    // ADD_FAILURE records the problem but lets the test go on.
    ADD_FAILURE() << "terminal " << id << " never settled";
  }

  // The description of `id` in the terminal list; null when it is not there.
  Json listed(const std::string& id) {
    // The person-side list, not terminal_list, so the description includes cols, rows and
    // controller.
    Json list = result("surfaces/list", nullptr);
    for (const auto& terminal : list["surfaces"]) {
      if (terminal["id"] == id) return terminal;
    }
    return nullptr;
  }

  // Polls the list until `ready` holds for the terminal's description.
  bool until_listed(const std::string& id, const std::function<bool(const Json&)>& ready) {
    // ready is also called with null while the terminal is absent, which lets callers wait for
    // removal with is_null; polling every 50 ms stops at long_wait and returns false.
    auto deadline = Clock::now() + support::long_wait;
    while (Clock::now() < deadline) {
      if (ready(listed(id))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Polls terminal_read until the screen holds `text`; the last read.
  Json read_until(const std::string& id, const std::string& text) {
    auto deadline = Clock::now() + support::long_wait;
    Json read;
    // do-while guarantees at least one read; the last read is returned whether or not the text
    // appeared, so callers check the screen themselves.
    do {
      read = answer("terminal_read", {{"terminal", id}});
      if (read["screen"].get<std::string>().find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return read;
  }

 private:
  LinkedDaemon rig_;
  // Filled only by ask; notifications read straight from the connection bypass it.
  std::vector<Json> seen_;
};

// The "surfaces/changed" notifications among `notes`, each as the description of `id`.
std::vector<Json> changes_of(const std::vector<Json>& notes, const std::string& id) {
  std::vector<Json> out;
  for (const auto& note : notes) {
    if (note["method"] != "surfaces/changed") continue;
    for (const auto& terminal : note["params"]["surfaces"]) {
      if (terminal["id"] == id) out.push_back(terminal);
    }
  }
  return out;
}

// Newlines plus one: "a\nb" counts 2 lines and an empty screen counts 1.
size_t line_count(const std::string& screen) { return std::count(screen.begin(), screen.end(), '\n') + 1; }

TEST(TerminalTools, AreListedAfterTheWorkTools) {
  Session session;
  Json tools = session.ask("tools/list", nullptr).reply["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool["name"]);
  // Indices used below: 6 terminal_list, 7 terminal_open, 8 terminal_read, 9 terminal_send, 10
  // terminal_wait, 11 terminal_close.
  EXPECT_EQ(names, (std::vector<std::string>{"bash", "read", "write", "put_file", "get_file", "edit", "terminal_list",
                                             "terminal_open", "terminal_read", "terminal_send", "terminal_wait",
                                             "terminal_close"}));
  // Asserted before the indexed checks so a short list stops the test instead of indexing past the
  // end.
  ASSERT_EQ(tools.size(), 12u);
  EXPECT_EQ(tools[6]["annotations"], (Json{{"readOnlyHint", true}}));
  EXPECT_EQ(tools[6]["inputSchema"], (Json{{"type", "object"}, {"properties", Json::object()},
                                           {"additionalProperties", false}}));
  EXPECT_FALSE(tools[7].contains("annotations"));
  EXPECT_FALSE(tools[7]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[8]["inputSchema"]["properties"]["lines"]["maximum"], 10000);
  EXPECT_EQ(tools[9]["inputSchema"]["required"], Json::array({"terminal"}));
  // 13 keys: enter, tab, escape, backspace, up, down, left and right make 8, plus five ctrl
  // combinations, the same set the unknown-key error lists.
  EXPECT_EQ(tools[9]["inputSchema"]["properties"]["key"]["enum"].size(), 13u);
  EXPECT_FALSE(tools[9]["inputSchema"]["properties"]["key"].contains("description"));
  EXPECT_EQ(tools[10]["inputSchema"]["properties"]["timeout"],
            (Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 600},
                  {"description", "Seconds to wait at most. Default 30."}}));
  EXPECT_EQ(tools[11]["annotations"], (Json{{"destructiveHint", true}}));
}

TEST(TerminalTools, OpenTypeReadAndClose) {
  Session session;
  // The rig's folder is the home that "~" resolves to.
  std::string home = session.rig().folder().path();
  std::filesystem::create_directory(home + "/sub");

  // "~" is the home folder, "~/sub" a folder inside it.
  Json opened = session.answer("terminal_open", {{"cwd", "~"}});
  // The open itself waits for the new shell, so its answer already carries a wait reason.
  EXPECT_TRUE(opened["waited"].is_string()) << opened.dump();
  EXPECT_EQ(opened["cols"], 120);
  EXPECT_EQ(opened["rows"], 40);
  EXPECT_EQ(opened["controller"], "agent");
  EXPECT_EQ(opened["handedFrom"], nullptr);
  std::string id = opened["id"];
  // The angle brackets make the match exact: "<home>" cannot be found inside "<home/sub>".
  Json shown = session.answer("terminal_send", {{"terminal", id}, {"text", "echo \"<$PWD>\""}, {"key", "enter"},
                                                {"until", "<" + home + ">"}});
  EXPECT_EQ(shown["waited"], "it showed what you waited for") << shown.dump();

  // The actor that opens a terminal controls it, so the same actor must send to it afterwards.
  Json sub = session.answer("terminal_open", {{"cwd", "~/sub"}}, "alice");
  EXPECT_EQ(sub["controller"], "alice");
  Json there = session.answer("terminal_send", {{"terminal", sub["id"]}, {"text", "echo \"<$PWD>\""},
                                                {"key", "Enter"}, {"until", "<" + home + "/sub>"}},
                              "alice");
  EXPECT_EQ(there["waited"], "it showed what you waited for") << there.dump();
  std::string not_folder = home + "/computer.json";
  // A path that exists but is not a folder is refused with its own path in the text.
  EXPECT_EQ(session.failure("terminal_open", {{"cwd", not_folder}}), not_folder + " isn't a folder");

  // An unknown key types nothing, not even the text; capitals are accepted.
  EXPECT_EQ(session.failure("terminal_send", {{"terminal", id}, {"text", "typed-nothing"}, {"key", "F1"}}),
            "there is no key 'f1': use enter, tab, escape, backspace, up, down, left, right, or ctrl+c, ctrl+d, "
            "ctrl+z, ctrl+l, ctrl+r");
  // Empty text with no key counts as sending nothing.
  EXPECT_EQ(session.failure("terminal_send", {{"terminal", id}, {"text", ""}}),
            "send text or a key; to wait without typing, use terminal_wait");
  // The trailing newline in until means the wait ends only after 100 is printed in full, not on
  // the 10 of 100.
  Json counted = session.answer("terminal_send", {{"terminal", id}, {"text", "seq 1 100"}, {"key", "ENTER"},
                                                  {"until", "\n99\n100\n"}});
  EXPECT_EQ(counted["waited"], "it showed what you waited for") << counted.dump();
  // Proves the refused send above typed nothing at all.
  EXPECT_EQ(counted["screen"].get<std::string>().find("typed-nothing"), std::string::npos);
  session.settle(id);  // the prompt is back

  // A read answers at least the screen, older lines from the scrollback.
  Json many = session.answer("terminal_read", {{"terminal", id}, {"lines", 100}});
  // 100 requested lines exceed the 40-row screen, so 60 come from the scrollback, which still
  // holds the 50 printed earlier.
  EXPECT_EQ(line_count(many["screen"]), 100u) << many["screen"];
  EXPECT_NE(many["screen"].get<std::string>().find("\n50\n"), std::string::npos);
  Json few = session.answer("terminal_read", {{"terminal", id}, {"lines", 5}});
  // Asking for fewer lines than the screen has still returns all 40 rows.
  EXPECT_EQ(line_count(few["screen"]), 40u);
  EXPECT_EQ(session.answer("terminal_read", {{"terminal", id}, {"lines", 0}})["screen"],
            session.answer("terminal_read", {{"terminal", id}})["screen"]);
  // The seq command ran successfully, so the read reports exit code 0.
  EXPECT_EQ(few["exitCode"], 0);
  // 20000 is above the schema's 10000 maximum, yet the read still answers.
  EXPECT_EQ(session.answer("terminal_read", {{"terminal", id}, {"lines", 20000}})["id"], id);

  // terminal_list ignores its arguments, even a bare string; both open terminals are counted,
  // including the one another actor controls.
  Json listed = session.answer("terminal_list", "ignored");
  ASSERT_EQ(listed["terminals"].size(), 2u) << listed.dump();
  EXPECT_EQ(session.answer("terminal_close", {{"terminal", id}}), (Json{{"closed", true}, {"terminal", id}}));
  // The close answers first; the person-side list is then polled until the terminal drops out.
  EXPECT_TRUE(session.until_listed(id, [](const Json& t) { return t.is_null(); }));
  EXPECT_EQ(session.failure("terminal_read", {{"terminal", id}}),
            "there is no terminal " + id + ": it was closed or its shell exited");
}

// In the holder as in the daemon: the close answers once the terminal is
// gone, its programs killed when they ignore the hang-up.
TEST(TerminalTools, CloseEndsAProgramThatIgnoresTheHangUp) {
  Session session;
  std::string id = session.open();
  // exec replaces the shell with a bash that ignores SIGHUP and sleeps; the empty quotes split the
  // word, so only the printed output, not the echoed command line, contains "ignoring".
  Json ignoring = session.answer("terminal_send", {{"terminal", id},
                                                   {"text", "exec bash --norc -c 'trap \"\" HUP; echo ign\"\"oring; sleep 1037'"},
                                                   {"key", "enter"},
                                                   {"until", "ignoring"}});
  ASSERT_EQ(ignoring["waited"], "it showed what you waited for") << ignoring.dump();
  // The marker text names this terminal; the support wait functions look for running processes
  // carrying it.
  const std::string mine = "OSTREL_SURFACE=" + id;
  ASSERT_TRUE(support::wait_some_with(mine, support::long_wait));

  EXPECT_EQ(session.answer("terminal_close", {{"terminal", id}}), (Json{{"closed", true}, {"terminal", id}}));
  // Checked once, without polling, because the close must not answer before the terminal is gone.
  Json listed = session.answer("terminal_list", Json::object());
  for (const auto& terminal : listed["terminals"]) {
    EXPECT_NE(terminal["id"], id) << "still listed after the close answered";
  }
  EXPECT_TRUE(support::wait_none_with(mine, support::long_wait)) << "its programs run on";
  // A second close finds nothing and fails like any unknown terminal.
  EXPECT_EQ(session.failure("terminal_close", {{"terminal", id}}),
            "there is no terminal " + id + ": it was closed or its shell exited");
}

TEST(TerminalTools, EachWaitEndsForItsReason) {
  Session session;
  std::string id = session.open();
  // Both helpers fill in the terminal, so each case lists only the arguments under test.
  auto send = [&](Json arguments) {
    arguments["terminal"] = id;
    return session.answer("terminal_send", arguments);
  };
  auto wait = [&](Json arguments) {
    arguments["terminal"] = id;
    return session.answer("terminal_wait", arguments);
  };

  // A zero timeout ends at once with the time ran out, even though the terminal is already quiet.
  EXPECT_EQ(wait({{"timeout", 0}})["waited"], "the time ran out");
  EXPECT_EQ(wait(Json::object())["waited"], "there was no output");
  // An empty until shows at the first new output.
  EXPECT_EQ(send({{"text", "abc"}, {"until", ""}})["waited"], "it showed what you waited for");
  // Above 600 s counts as 600.
  EXPECT_EQ(send({{"text", "\x7f\x7f\x7f"}, {"timeout", 100000}})["waited"], "the output went quiet");
  // Output that never pauses for long: only the command's end stops the wait.
  // The pauses are bash's own (`read -t` on the idle terminal), not a
  // `sleep` started each time, whose start on a starved machine once took
  // longer than the quiet time.
  Json ticked = send({{"text", "for i in 1 2 3 4 5 6 7 8; do echo tick$i; read -t 0.2; done"}, {"key", "enter"}});
  EXPECT_EQ(ticked["waited"], "the command finished") << ticked["screen"];
  EXPECT_EQ(send({{"text", "echo $((6*7))"}, {"key", "enter"}, {"until", "42"}})["waited"],
            "it showed what you waited for");
  // Text already on the screen, with no new output, is not seen.
  session.settle(id);
  // The 42 already on screen does not count; only output arriving during the wait is matched.
  EXPECT_EQ(wait({{"until", "42"}, {"timeout", 1}})["waited"], "the time ran out");

  // The shell's end wins; the read that follows may already find the terminal gone.
  Json exited = session.call("terminal_send", {{"terminal", id}, {"text", "exit"}, {"key", "enter"}});
  std::string text = exited["content"][0]["text"];
  if (exited["isError"].get<bool>()) {
    EXPECT_TRUE(text.starts_with("the terminal closed")) << text;
  } else {
    EXPECT_EQ(Json::parse(text)["waited"], "the shell exited");
  }
  EXPECT_TRUE(session.until_listed(id, [](const Json& t) { return t.is_null(); }));
}

TEST(TerminalTools, ArgumentsMustFitTheirRecords) {
  Session session;
  const std::string unfit = "these arguments don't fit the tool: ";
  struct Case {
    std::string tool;
    Json arguments;
    std::string error;
  };
  // Errors are checked case by case: null arguments lack the terminal field, arrays are taken
  // positionally (three elements fill terminal, until and timeout), and a well-formed call naming
  // tnope reaches the lookup and gets no_such.
  std::vector<Case> cases{
      {"terminal_read", nullptr, unfit + "missing field `terminal`"},
      {"terminal_read", {{"terminal", "tnope"}, {"bogus", 1}}, unfit + "unknown field `bogus`, expected `terminal` or `lines`"},
      {"terminal_close", {{"terminal", "tnope"}, {"by", "x"}}, unfit + "unknown field `by`, expected `terminal`"},
      {"terminal_wait", {{"terminal", "tnope"}, {"text", "x"}},
       unfit + "unknown field `text`, expected one of `terminal`, `until`, `timeout`"},
      {"terminal_send", {{"terminal", 5}}, unfit + "invalid type: integer `5`, expected a string"},
      {"terminal_send", {{"terminal", "tnope"}, {"timeout", -1}}, unfit + "invalid value: integer `-1`, expected u64"},
      {"terminal_wait", "tnope", unfit + "invalid type: string \"tnope\", expected struct WaitInput"},
      {"terminal_close", Json::array(), unfit + "invalid length 0, expected struct CloseInput with 1 element"},
      {"terminal_open", {{"cwd", nullptr}, {"shell", "zsh"}}, unfit + "unknown field `shell`, expected `cwd` or `command`"},
      {"terminal_send", {{"terminal", "tnope"}, {"text", nullptr}, {"key", nullptr}},
       "send text or a key; to wait without typing, use terminal_wait"},
      {"terminal_send", {{"terminal", "tnope"}, {"key", "enter"}}, no_such},
      {"terminal_wait", Json::array({"tnope", nullptr, nullptr}), no_such},
      {"terminal_read", {{"terminal", "tnope"}}, no_such},
      {"terminal_close", {{"terminal", "tnope"}}, no_such},
      {"Terminal_list", Json::object(), "there is no tool 'Terminal_list'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session.failure(c.tool, c.arguments), c.error) << c.tool << " " << c.arguments.dump();
  }
  // terminal_list alone accepts unknown fields and answers an empty list.
  EXPECT_EQ(session.answer("terminal_list", {{"anything", 1}}), (Json{{"terminals", Json::array()}}));
  // Null arguments are an empty object: a terminal in the home folder.
  Json opened = session.answer("terminal_open", nullptr);
  EXPECT_EQ(session.answer("terminal_send", {{"terminal", opened["id"]}, {"text", "echo \"<$PWD>\""}, {"key", "enter"},
                                             {"until", "<" + session.rig().folder().path() + ">"}})["waited"],
            "it showed what you waited for");
}

TEST(TerminalTools, SendGivesUpOnAProgramThatReadsNothing) {
  Session session;
  std::string id = session.open();
  // Typing only once stty has taken effect: the line discipline's cooked mode
  // would drop what overflows its buffer instead of making the writer wait.
  Json deaf = session.answer("terminal_send", {{"terminal", id},
                                               {"text", "stty -icanon -echo; echo deaf-$((6*7)); sleep 600"},
                                               {"key", "enter"},
                                               {"until", "deaf-42"},
                                               {"timeout", 60}});
  ASSERT_EQ(deaf["waited"], "it showed what you waited for") << deaf.dump();
  // Far more than the terminal's buffers hold: the write ends at the call's timeout.
  Json result = session.call("terminal_send", {{"terminal", id}, {"text", std::string(4 << 20, 'a')}, {"timeout", 1}});
  ASSERT_TRUE(result["isError"].get<bool>()) << result.dump().substr(0, 500);
  EXPECT_TRUE(result["content"][0]["text"].get<std::string>().starts_with(
      "the program in the terminal isn't reading its input"))
      << result["content"][0]["text"];
  // The terminal still closes normally after the abandoned write.
  EXPECT_EQ(session.answer("terminal_close", {{"terminal", id}})["closed"], true);
}

TEST(PersonRequests, AnswerEachMethodWithItsErrorsAndClamps) {
  Session session;
  // A fresh daemon lists no surfaces.
  EXPECT_EQ(session.result("surfaces/list", nullptr), (Json{{"surfaces", Json::array()}}));
  struct Case {
    std::string method;
    Json params;
    std::string error;
  };
  // The checks run in a fixed order: input first needs string data, then a string surface, and
  // only then is the surface looked up; control asks for who before looking the surface up.
  std::vector<Case> cases{
      {"surfaces/input", nullptr, "say what to type"},
      {"surfaces/input", {{"data", 5}, {"surface", "tnope"}}, "say what to type"},
      {"surfaces/input", {{"data", "x"}}, "say which surface"},
      {"surfaces/input", {{"data", "x"}, {"surface", "tnope"}, {"by", "p"}}, no_such},
      {"surfaces/close", nullptr, "say which surface"},
      {"surfaces/close", {{"surface", "tnope"}}, no_such},
      {"surfaces/attach", nullptr, "say which surface"},
      {"surfaces/attach", {{"surface", "tnope"}}, no_such},
      {"surfaces/detach", nullptr, "say which surface"},
      {"surfaces/resize", {{"surface", 7}}, "say which surface"},
      {"surfaces/resize", {{"surface", "tnope"}, {"by", "p"}, {"cols", 80}, {"rows", 24}}, no_such},
      {"surfaces/control", {{"surface", "tnope"}}, "say who asks"},
      {"surfaces/control", {{"surface", "tnope"}, {"by", "p"}}, no_such},
      {"surfaces/release", {{"by", "p"}}, "say which surface"},
      {"surfaces/release", {{"surface", "tnope"}, {"by", "p"}}, no_such},
      {"surfaces/open", nullptr, "invalid type: null, expected struct Open"},
      {"surfaces/List", nullptr, "there is no method 'surfaces/List'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session.error(c.method, c.params), c.error) << c.method << " " << c.params.dump();
  }
  // Detaching from an unknown surface succeeds quietly, unlike attach.
  EXPECT_EQ(session.result("surfaces/detach", {{"surface", "tnope"}}), Json::object());

  // Sizes are clamped instead of refused: cols 5 becomes 10 and rows 1000 becomes 300.
  Json surface = session.result("surfaces/open", {{"by", "person"}, {"cols", 5}, {"rows", 1000}})["surface"];
  EXPECT_EQ(surface["cols"], 10);
  EXPECT_EQ(surface["rows"], 300);
  EXPECT_EQ(surface["controller"], "person");
  std::string id = surface["id"];
  // Returns the whole reply so each case can inspect either its error or its result.
  auto resize = [&](Json params) {
    params["surface"] = id;
    return session.ask("surfaces/resize", params).reply;
  };
  // A resize answers before it takes effect, so the size is polled from the list.
  auto sized = [&](int cols, int rows) {
    return session.until_listed(id, [&](const Json& t) { return t.is_object() && t["cols"] == cols && t["rows"] == rows; });
  };
  // The person opened this surface and controls it, so the agent may not resize it.
  EXPECT_EQ(resize({{"by", "agent"}, {"cols", 80}, {"rows", 24}})["error"]["message"], someone_else);
  EXPECT_EQ(resize({{"cols", 80}, {"rows", 24}})["error"]["message"], "say who asks");
  // Negative and fractional columns are both refused, while 70000 below is accepted and clamped.
  EXPECT_EQ(resize({{"by", "person"}, {"cols", -1}, {"rows", 24}})["error"]["message"], "say how many cols");
  EXPECT_EQ(resize({{"by", "person"}, {"cols", 80.5}, {"rows", 24}})["error"]["message"], "say how many cols");
  EXPECT_EQ(resize({{"by", "person"}, {"cols", 80}})["error"]["message"], "say how many rows");
  EXPECT_EQ(resize({{"by", "person"}, {"cols", 70000}, {"rows", 2}})["result"], Json::object());
  // 70000 columns clamp to 500 and 2 rows to 4.
  EXPECT_TRUE(sized(500, 4));
  EXPECT_EQ(resize({{"by", "person"}, {"cols", 5}, {"rows", 1000}})["result"], Json::object());
  EXPECT_TRUE(sized(10, 300));

  EXPECT_EQ(session.error("surfaces/input", {{"surface", id}, {"data", "x"}, {"by", "agent"}}), someone_else);
  EXPECT_EQ(session.error("surfaces/input", {{"surface", id}, {"data", "x"}}), "say who asks");
  // Closing needs nobody's control.
  EXPECT_EQ(session.result("surfaces/close", {{"surface", id}}), Json::object());
  EXPECT_TRUE(session.until_listed(id, [](const Json& t) { return t.is_null(); }));
}

// The person's typing waits on a program that reads nothing only so long
// (30 s, here a second), so it cannot hold up the person's later requests.
TEST(PersonRequests, TypingGivesUpOnAProgramThatReadsNothing) {
  support::RigOptions options = with_bash();
  // A time scale of 30 turns the 30-second limit into one second.
  options.time_scale = 30;
  Session session(options);
  // Not settled first: the deaf command's own until is the only wait it needs.
  std::string id = session.answer("terminal_open", Json::object())["id"];
  // Raw mode with echo off, then sleep, leaves a program that never reads its input.
  Json deaf = session.answer("terminal_send", {{"terminal", id},
                                               {"text", "stty raw -echo; echo deaf-$((6*7)); sleep 600"},
                                               {"key", "enter"},
                                               {"until", "deaf-42"},
                                               {"timeout", 60}});
  ASSERT_EQ(deaf["waited"], "it showed what you waited for") << deaf.dump();
  // The person takes control so the input is not refused before it reaches the terminal.
  EXPECT_EQ(session.result("surfaces/control", {{"surface", id}, {"by", "person"}}), Json::object());
  std::string typed =
      session.error("surfaces/input", {{"surface", id}, {"data", std::string(4 << 20, 'x')}, {"by", "person"}});
  EXPECT_TRUE(typed.starts_with("the program in the terminal isn't reading its input")) << typed;
  // Closing still works on the stuck terminal.
  EXPECT_EQ(session.result("surfaces/close", {{"surface", id}}), Json::object());
}

TEST(PersonRequests, ControlPassesBetweenAgentAndPerson) {
  Session session;
  std::string id = session.open();
  // Returns only the announcements about this terminal that arrived before the reply, after
  // checking the request succeeded.
  auto control = [&](const std::string& method, const std::string& by) {
    Exchange exchange = session.ask(method, {{"surface", id}, {"by", by}});
    EXPECT_EQ(exchange.reply["result"], Json::object()) << exchange.reply.dump();
    return changes_of(exchange.before, id);
  };
  // Exactly one announcement, with the expected controller and the actor it was handed from.
  auto holds = [](const std::vector<Json>& changes, const Json& controller, const Json& from) {
    return changes.size() == 1 && changes[0]["controller"] == controller && changes[0]["handedFrom"] == from;
  };

  // Taking control from the agent records the agent as handedFrom.
  EXPECT_TRUE(holds(control("surfaces/control", "person"), "person", "agent"));
  EXPECT_EQ(session.failure("terminal_send", {{"terminal", id}, {"text", "x"}}), someone_else);
  // Waiting only watches the terminal, so the agent may still wait while the person controls it.
  EXPECT_EQ(session.answer("terminal_wait", {{"terminal", id}, {"timeout", 0}})["waited"], "the time ran out");
  // The raw data's \r acts as Enter.
  EXPECT_EQ(session.result("surfaces/input", {{"surface", id}, {"data", "echo $((6*7))\r"}, {"by", "person"}}),
            Json::object());
  // The leading newline matches the printed result, not the 42 inside the typed command.
  EXPECT_NE(session.read_until(id, "\n42")["screen"].get<std::string>().find("\n42"), std::string::npos);
  session.settle(id);  // the command's own changes are all out

  // Nothing changes, nothing is announced.
  EXPECT_TRUE(control("surfaces/control", "person").empty());
  // Releasing by someone who doesn't hold control succeeds but changes nothing.
  EXPECT_TRUE(control("surfaces/release", "agent").empty());
  // The person's release hands control back to the agent, and handedFrom is cleared.
  EXPECT_TRUE(holds(control("surfaces/release", "person"), "agent", nullptr));
  // A zero timeout makes the send return at once, showing the agent controls it again.
  EXPECT_EQ(session.answer("terminal_send", {{"terminal", id}, {"text", "x"}, {"timeout", 0}})["controller"], "agent");

  // Taken from the person by another: the agent is forgotten.
  EXPECT_TRUE(holds(control("surfaces/control", "person"), "person", "agent"));
  // The second taker records the person as handedFrom; the agent who held it before the person is
  // no longer remembered.
  EXPECT_TRUE(holds(control("surfaces/control", "other"), "other", "person"));
  // On release, control returns only one step, to the person.
  EXPECT_TRUE(holds(control("surfaces/release", "other"), "person", nullptr));
  EXPECT_TRUE(holds(control("surfaces/release", "person"), nullptr, nullptr));
  // Nobody controls it: anyone may type.
  EXPECT_EQ(session.answer("terminal_send", {{"terminal", id}, {"text", "y"}, {"timeout", 0}}, "bob")["controller"],
            nullptr);
}

TEST(PersonRequests, AttachStreamsEveryChunkOnceUntilDetached) {
  Session session;
  std::string id = session.open();
  // The attach answer carries the current sequence number, the surface's description and its
  // screen so far.
  Exchange attached = session.ask("surfaces/attach", {{"surface", id}});
  Json answer = attached.reply["result"];
  ASSERT_TRUE(answer["seq"].is_number_unsigned()) << attached.reply.dump();
  EXPECT_EQ(answer["surface"]["id"], id);
  EXPECT_TRUE(answer["screen"].is_string());
  // The stream continues from this number: the first output chunk must be seq + 1.
  uint64_t seq = answer["seq"];

  // Output flows: each chunk once, in order, numbered one past the last.
  Exchange typed = session.ask("surfaces/input", {{"surface", id}, {"data", "seq 1 3000\r"}, {"by", "agent"}});
  EXPECT_EQ(typed.reply["result"], Json::object());
  std::string streamed;
  // Every chunk must be numbered exactly one past the previous, so a gap or a repeat fails; data
  // that isn't base64 is kept as a marker so the failure shows in streamed.
  auto take = [&](const Json& note) {
    if (note["method"] != "surface/output") return;
    EXPECT_EQ(note["params"]["surface"], id);
    EXPECT_EQ(note["params"]["seq"], seq + 1) << note.dump();
    seq = note["params"]["seq"];
    auto data = tillerd::text::unbase64(note["params"]["data"].get<std::string>());
    streamed += data ? *data : "<not base64>";
  };
  // Chunks that arrived before the input's reply are taken first, keeping their order.
  for (const auto& note : typed.before) take(note);
  // Until the prompt is back after the last number: answers leave ahead of
  // terminal output, so a chunk still on its way when the person detaches
  // may come after the detach answer, and the shell prints nothing more.
  auto prompt_back = [&] {
    // Terminal output ends lines with CR LF; the marker text must appear after the last number.
    auto last = streamed.find("\n3000\r\n");
    return last != std::string::npos && streamed.find("133;B", last) != std::string::npos;
  };
  auto deadline = Clock::now() + support::long_wait;
  while (!prompt_back() && Clock::now() < deadline) {
    // Read straight from the connection, so these notes are not added to seen().
    auto note = session.rig().connection().next_json(std::chrono::seconds(1));
    if (note) take(*note);
  }
  // Consecutive numbers prove no chunk was lost or repeated in the middle.
  EXPECT_NE(streamed.find("\n2\r\n3\r\n4\r\n"), std::string::npos);
  EXPECT_NE(streamed.find("\n3000\r\n"), std::string::npos);

  Exchange detached = session.ask("surfaces/detach", {{"surface", id}});
  EXPECT_EQ(detached.reply["result"], Json::object());
  // Chunks still in flight before the detach reply are taken too, and numbering must still hold.
  for (const auto& note : detached.before) take(note);
  // Output after the detach goes unstreamed.
  session.seen().clear();
  session.result("surfaces/input", {{"surface", id}, {"data", "echo after-$((1+1))\r"}, {"by", "agent"}});
  EXPECT_NE(session.read_until(id, "\nafter-2")["screen"].get<std::string>().find("\nafter-2"), std::string::npos);
  // One more round trip, so any output notification sent before its reply has been read into
  // seen().
  session.result("surfaces/list", nullptr);
  for (const auto& note : session.seen()) EXPECT_NE(note["method"], "surface/output") << note.dump();
}

}  // namespace
