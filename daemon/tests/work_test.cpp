// The tool dispatch with a real hidden shell and real files: routing by
// name, argument records, answers and the notes of finished background
// jobs; and what the work tool definitions promise.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/files.hpp"
#include "files/pager.hpp"
#include "shell/timeout.hpp"
#include "temp_folder.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces/tools.hpp"
#include "text.hpp"
#include "work/dispatch.hpp"

namespace tillerd::work {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary folder, which is both HOME and TMPDIR, a fresh hidden shell and
// a set of terminals, and calls dispatch directly. folder_ must stay declared above root_: members
// start in declaration order, and root_ is read from folder_.path().
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("TMPDIR", root_.c_str(), 1);
    ::setenv("USER", "tester", 1);
    // The shell is made after the environment is set, so it starts with this HOME, TMPDIR and
    // USER. The jobs test expects its logs under root_/ostrel-tester/, and `~` and $HOME in
    // commands resolve to root_.
    shell_ = shell::Shell::make();
  }

  // With no actor, bash runs in the hidden shell. An actor is passed through as given.
  Answer call(const std::string& name, const Json& arguments, std::optional<std::string> actor = std::nullopt) {
    return dispatch(shell_, terminals_, name, arguments, actor);
  }
  // "error: " before the text of an error answer.
  std::string said(const std::string& name, const Json& arguments) {
    // An answer's image or structured part is dropped here, so tests that need them call call()
    // instead.
    Answer answer = call(name, arguments);
    return (answer.is_error ? "error: " : "") + answer.text;
  }

  support::TempFolder folder_;
  std::string root_ = folder_.path();
  std::shared_ptr<shell::Shell> shell_;
  // The terminals are built over a fresh set of surfaces, so the jobs test's pids and terminal
  // state start empty for each test.
  work::Terminals terminals_{surfaces::Surfaces::make()};
};

TEST_F(DispatchTest, NamesAreExactAndCaseSensitive) {
  // These are near misses of real tools (case, an empty name, a hyphen for an underscore). Each
  // one must be refused by exact name, with nothing else attached to the answer.
  for (std::string name : {"Bash", "READ", "", "Terminal_open", "put-file"}) {
    Answer answer = call(name, Json::object());
    EXPECT_TRUE(answer.is_error);
    EXPECT_EQ(answer.text, fmt::format("there is no tool '{}'", name));
    EXPECT_FALSE(answer.image || answer.structured);
  }
}

TEST_F(DispatchTest, ArgumentsThatDontFit) {
  const std::string unfit = "error: these arguments don't fit the tool: ";
  struct Case {
    std::string name;
    Json arguments;
    std::string expected;
  };
  // An array is read by position. The element counts in the expected errors show bash takes
  // command and timeout, read takes three fields and edit takes four. An empty array or one that
  // is too short is refused, and so is one that is too long. Trailing fields may be left out only
  // down to the number each error names.
  std::vector<Case> cases = {
      {"bash", Json::object(), unfit + "missing field `command`"},
      {"bash", nullptr, unfit + "invalid type: null, expected struct BashInput"},
      {"bash", {{"command", 5}}, unfit + "invalid type: integer `5`, expected a string"},
      {"bash", {{"command", "true"}, {"timeout", "5"}}, unfit + "invalid type: string \"5\", expected u64"},
      {"bash", {{"command", "true"}, {"timeout", -5}}, unfit + "invalid value: integer `-5`, expected u64"},
      {"bash", Json::array({"true"}), unfit + "invalid length 1, expected struct BashInput with 2 elements"},
      {"bash", Json::array({"true", nullptr, 1}), unfit + "invalid length 3, expected fewer elements in array"},
      {"bash", {{"command", "true"}, {"timeout", 600001}}, "error: the timeout may be at most 600000 ms"},
      {"read", Json::array({"x", nullptr}), unfit + "invalid length 2, expected struct ReadInput with 3 elements"},
      {"read", "x", unfit + "invalid type: string \"x\", expected struct ReadInput"},
      {"write", {{"file_path", "x"}}, unfit + "missing field `content`"},
      {"put_file", Json::array(), unfit + "invalid length 0, expected struct PutFileInput with 2 elements"},
      {"get_file", Json::array(), unfit + "invalid length 0, expected struct GetFileInput with 1 element"},
      {"edit", Json::array({"f", "a"}), unfit + "invalid length 2, expected struct EditInput with 4 elements"},
      {"edit", {{"file_path", "f"}, {"old_string", "a"}, {"new_string", "b"}, {"replace_all", 1}},
       unfit + "invalid type: integer `1`, expected a boolean"},
  };
  // The tool name and arguments are streamed on failure, because the expected texts alone don't
  // show which case broke.
  for (const auto& c : cases) EXPECT_EQ(said(c.name, c.arguments), c.expected) << c.name << " " << c.arguments;
}

TEST_F(DispatchTest, BashAnswersCompactJsonAndFileToolsFollowItsFolder) {
  fs::create_directory(root_ + "/sub");
  // Unknown keys are ignored: without an actor, `terminal` names nothing.
  EXPECT_EQ(said("bash", {{"command", "cd sub && echo hi"}, {"terminal", "t1"}, {"description", "go"}}),
            "{\"exit_code\":0,\"output\":\"hi\\n\"}");
  // A null timeout in the array form counts as leaving it out. The command's exit code 7 is
  // reported, not turned into an error.
  EXPECT_EQ(said("bash", Json::array({"exit 7", nullptr})), "{\"exit_code\":7,\"output\":\"\"}");

  std::string file = root_ + "/sub/notes.txt";
  EXPECT_EQ(said("write", {{"file_path", "notes.txt"}, {"content", "a\nb\n"}}), "Wrote 2 lines to " + file + ".");
  EXPECT_EQ(said("read", {{"file_path", "notes.txt"}, {"offset", 2}}), "     2\tb\n");
  // Three positional values give path, old and new strings; replace_all is left at its default.
  EXPECT_EQ(said("edit", Json::array({"notes.txt", "b", "c"})), "Edited " + file + ": replaced 1 occurrence.");
  // `~` expands to HOME, which is root_, so this reaches the same file from a cwd of sub.
  EXPECT_EQ(said("read", {{"file_path", "~/sub/notes.txt"}}), "     1\ta\n     2\tc\n");
  // An empty path resolves to the current folder, root_/sub/, which read refuses and points to ls.
  EXPECT_EQ(said("read", {{"file_path", ""}}),
            "error: " + root_ + "/sub/ is a folder; list it with bash, such as ls -la");
}

// The actor would send a text command to a terminal. An integer command is refused by argument
// parsing with the same text as without an actor.
TEST_F(DispatchTest, BashWithAnActorNeedsATextCommand) {
  // A command that is not a text is never run in a terminal; it reaches the
  // hidden shell's bash, which refuses it.
  Answer answer = call("bash", {{"command", 5}}, "claude");
  EXPECT_TRUE(answer.is_error);
  EXPECT_EQ(answer.text, "these arguments don't fit the tool: invalid type: integer `5`, expected a string");
}

TEST_F(DispatchTest, PutAndGetFileRoundTrip) {
  std::string bytes;
  // All 256 byte values, from 255 down to 0, including NUL and bytes that aren't UTF-8.
  for (int i = 255; i >= 0; --i) bytes += static_cast<char>(i);
  std::string data = text::base64(bytes);
  std::string path = root_ + "/up/load.bin";
  // The folder "up" doesn't exist yet, and put_file creates it.
  EXPECT_EQ(said("put_file", {{"file_path", "up/load.bin"}, {"data", data}}), "Wrote 256 bytes to " + path);

  Answer got = call("get_file", {{"file_path", "up/load.bin"}});
  EXPECT_FALSE(got.is_error);
  EXPECT_EQ(got.text, "Read 256 bytes from " + path);
  ASSERT_TRUE(got.structured);
  EXPECT_EQ(*got.structured, (Json{{"data", data}, {"path", path}, {"size", 256}}));

  std::ofstream(root_ + "/empty");
  // A zero-byte file still answers with structured content: empty data and size 0.
  Answer empty = call("get_file", {{"file_path", "empty"}});
  EXPECT_EQ(empty.text, "Read 0 bytes from " + root_ + "/empty");
  EXPECT_EQ(*empty.structured, (Json{{"data", ""}, {"path", root_ + "/empty"}, {"size", 0}}));

  // Refused base64 writes nothing.
  EXPECT_EQ(said("put_file", {{"file_path", "refused"}, {"data", data.substr(0, data.size() - 1)}}),
            "error: data isn't standard base64: Invalid padding");
  // A trailing newline is not skipped: the decoder names the symbol and its offset.
  EXPECT_EQ(said("put_file", {{"file_path", "refused"}, {"data", "QUJD\n"}}),
            "error: data isn't standard base64: Invalid symbol 10, offset 4.");
  // Neither refused write created the file.
  EXPECT_FALSE(fs::exists(root_ + "/refused"));
}

TEST_F(DispatchTest, ReadOfAPictureAnswersItsPathAndTheImage) {
  fs::copy_file(std::string(TILLERD_SOURCE_DIR) + "/daemon/tests/fixtures/dots.png", root_ + "/PHOTO.PNG");
  // A picture is recognised even with an upper-case name. Its answer is the path as text plus the
  // image.
  Answer answer = call("read", {{"file_path", "PHOTO.PNG"}});
  EXPECT_FALSE(answer.is_error);
  EXPECT_EQ(answer.text, root_ + "/PHOTO.PNG");
  ASSERT_TRUE(answer.image);
  EXPECT_EQ(answer.image->mime, "image/png");
  EXPECT_EQ(answer.image->data.substr(0, 12), "iVBORw0KGgoA");  // the PNG signature
}

TEST_F(DispatchTest, FinishedJobsAreToldOnceInTheNextAnswers) {
  // Both wait for a signal file, so that neither can end before both are in the background.
  const std::string wait = "until [ -e \"$HOME/go\" ]; do sleep 0.01; done\n";
  // A timeout of 0 sends the command to the background at once. Jobs are numbered 1, 2 in start
  // order.
  Answer first = call("bash", {{"command", wait + "exit 1"}, {"timeout", 0}});
  // `kill -9 $$` kills the job's own shell, so it ends by signal 9 rather than with an exit code.
  Answer second = call("bash", {{"command", wait + "kill -9 $$"}, {"timeout", 0}});
  // Both jobs are released only here, after both are already in the background.
  std::ofstream(root_ + "/go");
  ASSERT_NE(first.text.find("\"background\":1"), std::string::npos) << first.text;
  ASSERT_NE(second.text.find("\"background\":2"), std::string::npos) << second.text;
  // The note names the log folder: TMPDIR, then ostrel- and USER, then the shell's tag. Job n logs
  // to n.log.
  std::string log = root_ + "/ostrel-tester/" + shell_->tag();
  std::string note1 = fmt::format("Background command 1 (`until [ -e \"$HOME/go\" ]; do sleep 0.01; done`) finished with exit code 1; its output is in {}/1.log.", log);
  std::string note2 =
      fmt::format("Background command 2 (`until [ -e \"$HOME/go\" ]; do sleep 0.01; done`) finished with signal 9; its output is in {}/2.log.", log);

  // Wait until both have ended, without telling anyone: the shell's own
  // processes are gone once their pids stop answering as ours.
  for (const std::string& text : {first.text, second.text}) {
    // Each background answer carries the job's pid.
    pid_t pid = Json::parse(text)["pid"];
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string all(std::istreambuf_iterator<char>(stat), {});
      // State Z after the closing parenthesis of the name means the process has ended but has not
      // been reaped. Nothing has been told yet. The loop gives up after 60 s and lets the checks
      // below fail.
      if (all.find(") Z ") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Even an error answer carries the notes, lower job first.
  Answer next = call("Nope", Json::object());
  EXPECT_TRUE(next.is_error);
  EXPECT_EQ(next.text, "there is no tool 'Nope'\n\n" + note1 + "\n\n" + note2);
  // The notes were consumed by the answer before, so they never appear twice.
  EXPECT_EQ(call("Nope", Json::object()).text, "there is no tool 'Nope'");
}

// What callers and the agent rely on in the work tools' definitions: the
// six tools in order, schemas the agent can fill in, the required keys the
// argument records read, and the limits and defaults the tools apply.
TEST(Definitions, SixToolsWithSchemasTheToolsHonour) {
  // Without an argument, list() uses the default bash description.
  Json tools = list();
  ASSERT_TRUE(tools.is_array());
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.value("name", ""));
  ASSERT_EQ(names, (std::vector<std::string>{"bash", "read", "write", "put_file", "get_file", "edit"}));

  std::map<std::string, Json> by_name;
  for (const auto& tool : tools) {
    std::string name = tool["name"];
    SCOPED_TRACE(name);
    ASSERT_TRUE(tool["description"].is_string());
    EXPECT_FALSE(tool["description"].get<std::string>().empty());
    const Json& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    // The schema forbids extra keys to the agent. Dispatch itself ignores them, as the bash test
    // shows.
    EXPECT_EQ(schema["additionalProperties"], false);
    ASSERT_TRUE(schema["properties"].is_object());
    ASSERT_TRUE(schema["required"].is_array());
    EXPECT_FALSE(schema["required"].empty());
    for (const auto& key : schema["required"]) {
      EXPECT_TRUE(schema["properties"].contains(key)) << key << " is required but not described";
    }
    for (const auto& [key, property] : schema["properties"].items()) {
      std::string type = property.value("type", "");
      EXPECT_TRUE(type == "string" || type == "integer" || type == "boolean") << key << ": " << property;
    }
    // Only the two tools that change nothing say so.
    bool reads_only = name == "read" || name == "get_file";
    EXPECT_EQ(tool.contains("annotations"), reads_only);
    if (reads_only) {
      EXPECT_EQ(tool["annotations"], Json({{"readOnlyHint", true}}));
    }
    by_name[name] = tool;
  }
  // by_name[] inserts an empty entry for an unknown name, so a misspelt name here compares against
  // null rather than throwing.
  auto required = [&](const std::string& name) { return by_name[name]["inputSchema"]["required"]; };
  auto property = [&](const std::string& name, const std::string& key) {
    return by_name[name]["inputSchema"]["properties"].value(key, Json());
  };
  // The keys the argument records cannot do without, in this order.
  EXPECT_EQ(required("bash"), Json({"command"}));
  EXPECT_EQ(required("read"), Json({"file_path"}));
  EXPECT_EQ(required("write"), Json({"file_path", "content"}));
  EXPECT_EQ(required("put_file"), Json({"file_path", "data"}));
  EXPECT_EQ(required("get_file"), Json({"file_path"}));
  EXPECT_EQ(required("edit"), Json({"file_path", "old_string", "new_string"}));
  EXPECT_EQ(property("edit", "replace_all")["type"], "boolean");
  // terminal and description are described for the agent, though without an actor dispatch ignores
  // them.
  for (const auto& key : {"terminal", "description"}) EXPECT_EQ(property("bash", key)["type"], "string") << key;

  // The bash timeout: the range and default the tool applies.
  Json timeout = property("bash", "timeout");
  EXPECT_EQ(timeout["type"], "integer");
  EXPECT_EQ(timeout["minimum"], 0);
  EXPECT_EQ(timeout["maximum"], shell::longest_timeout_ms);
  // timeout(nullopt) gives the default the tool applies. The description must state that same
  // number as "Default N.".
  EXPECT_NE(timeout.value("description", "").find(fmt::format("Default {}.", shell::timeout(std::nullopt)->count())),
            std::string::npos)
      << timeout;
  // read pages as its description says, from line 1.
  for (const auto& key : {"offset", "limit"}) {
    EXPECT_EQ(property("read", key)["type"], "integer") << key;
    EXPECT_EQ(property("read", key)["minimum"], 1) << key;
  }
  // files::page_lines is read's page size, so the description's count follows any change to it.
  EXPECT_NE(by_name["read"]["description"].get<std::string>().find(fmt::format("{} at a time", files::page_lines)),
            std::string::npos);
  // get_file names the size it refuses past.
  EXPECT_NE(by_name["get_file"]["description"].get<std::string>().find(
                fmt::format("up to {} MB", files::get_limit / (1024 * 1024))),
            std::string::npos);
  // Wherever a path is described, it is described alike.
  for (const auto& name : {"read", "put_file", "get_file"}) {
    // The three path descriptions must match, and must be a string rather than missing.
    EXPECT_EQ(property(name, "file_path")["description"], property("read", "file_path")["description"]) << name;
    EXPECT_TRUE(property(name, "file_path")["description"].is_string()) << name;
  }
}

TEST(Definitions, TheBashDescriptionIsTheOneGivenAndNamesRealTools) {
  // A given text replaces only the bash description; the six tools and their order stay.
  Json tools = list("short");
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0]["name"], "bash");
  EXPECT_EQ(tools[0]["description"], "short");
  EXPECT_EQ(tools[5]["name"], "edit");

  // The tools it sends the agent to, for a command still running, exist.
  std::string told = bash_description();
  std::set<std::string> terminal_tools;
  for (const auto& tool : surfaces::tools()) terminal_tools.insert(tool["name"].get<std::string>());
  // Each terminal tool the bash description names must exist among surfaces::tools(), so renaming
  // one there breaks this check.
  for (const auto& name : {"terminal_wait", "terminal_read", "terminal_send"}) {
    EXPECT_NE(told.find(name), std::string::npos) << name;
    EXPECT_TRUE(terminal_tools.count(name)) << name;
  }
}

}  // namespace
}  // namespace tillerd::work
