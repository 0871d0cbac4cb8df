// The tool dispatch with a real hidden shell and real files: routing by
// name, argument records, answers and the notes of finished background
// jobs; and the work tool definitions, byte for byte.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include "surfaces/surfaces.hpp"
#include "text.hpp"
#include "work/dispatch.hpp"

namespace tillerd::work {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("TMPDIR", root_.c_str(), 1);
    ::setenv("USER", "tester", 1);
    shell_ = shell::Shell::make();
  }

  Answer call(const std::string& name, const Json& arguments, std::optional<std::string> actor = std::nullopt) {
    return dispatch(shell_, terminals_, name, arguments, actor);
  }
  // "error: " before the text of an error answer.
  std::string said(const std::string& name, const Json& arguments) {
    Answer answer = call(name, arguments);
    return (answer.is_error ? "error: " : "") + answer.text;
  }

  support::TempFolder folder_;
  std::string root_ = folder_.path();
  std::shared_ptr<shell::Shell> shell_;
  work::Terminals terminals_{surfaces::Surfaces::make()};
};

TEST_F(DispatchTest, NamesAreExactAndCaseSensitive) {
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
  for (const auto& c : cases) EXPECT_EQ(said(c.name, c.arguments), c.expected) << c.name << " " << c.arguments;
}

TEST_F(DispatchTest, BashAnswersCompactJsonAndFileToolsFollowItsFolder) {
  fs::create_directory(root_ + "/sub");
  // Unknown keys are ignored: without an actor, `terminal` names nothing.
  EXPECT_EQ(said("bash", {{"command", "cd sub && echo hi"}, {"terminal", "t1"}, {"description", "go"}}),
            "{\"exit_code\":0,\"output\":\"hi\\n\"}");
  EXPECT_EQ(said("bash", Json::array({"exit 7", nullptr})), "{\"exit_code\":7,\"output\":\"\"}");

  std::string file = root_ + "/sub/notes.txt";
  EXPECT_EQ(said("write", {{"file_path", "notes.txt"}, {"content", "a\nb\n"}}), "Wrote 2 lines to " + file + ".");
  EXPECT_EQ(said("read", {{"file_path", "notes.txt"}, {"offset", 2}}), "     2\tb\n");
  EXPECT_EQ(said("edit", Json::array({"notes.txt", "b", "c"})), "Edited " + file + ": replaced 1 occurrence.");
  EXPECT_EQ(said("read", {{"file_path", "~/sub/notes.txt"}}), "     1\ta\n     2\tc\n");
  EXPECT_EQ(said("read", {{"file_path", ""}}),
            "error: " + root_ + "/sub/ is a folder; list it with bash, such as ls -la");
}

TEST_F(DispatchTest, BashWithAnActorNeedsATextCommand) {
  // A command that is not a text is never run in a terminal; it reaches the
  // hidden shell's bash, which refuses it.
  Answer answer = call("bash", {{"command", 5}}, "claude");
  EXPECT_TRUE(answer.is_error);
  EXPECT_EQ(answer.text, "these arguments don't fit the tool: invalid type: integer `5`, expected a string");
}

TEST_F(DispatchTest, PutAndGetFileRoundTrip) {
  std::string bytes;
  for (int i = 255; i >= 0; --i) bytes += static_cast<char>(i);
  std::string data = text::base64(bytes);
  std::string path = root_ + "/up/load.bin";
  EXPECT_EQ(said("put_file", {{"file_path", "up/load.bin"}, {"data", data}}), "Wrote 256 bytes to " + path);

  Answer got = call("get_file", {{"file_path", "up/load.bin"}});
  EXPECT_FALSE(got.is_error);
  EXPECT_EQ(got.text, "Read 256 bytes from " + path);
  ASSERT_TRUE(got.structured);
  EXPECT_EQ(*got.structured, (Json{{"data", data}, {"path", path}, {"size", 256}}));

  std::ofstream(root_ + "/empty");
  Answer empty = call("get_file", {{"file_path", "empty"}});
  EXPECT_EQ(empty.text, "Read 0 bytes from " + root_ + "/empty");
  EXPECT_EQ(*empty.structured, (Json{{"data", ""}, {"path", root_ + "/empty"}, {"size", 0}}));

  // Refused base64 writes nothing.
  EXPECT_EQ(said("put_file", {{"file_path", "refused"}, {"data", data.substr(0, data.size() - 1)}}),
            "error: data isn't standard base64: Invalid padding");
  EXPECT_EQ(said("put_file", {{"file_path", "refused"}, {"data", "QUJD\n"}}),
            "error: data isn't standard base64: Invalid symbol 10, offset 4.");
  EXPECT_FALSE(fs::exists(root_ + "/refused"));
}

TEST_F(DispatchTest, ReadOfAPictureAnswersItsPathAndTheImage) {
  fs::copy_file(std::string(TILLERD_SOURCE_DIR) + "/daemon/tests/fixtures/dots.png", root_ + "/PHOTO.PNG");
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
  Answer first = call("bash", {{"command", wait + "exit 1"}, {"timeout", 0}});
  Answer second = call("bash", {{"command", wait + "kill -9 $$"}, {"timeout", 0}});
  std::ofstream(root_ + "/go");
  ASSERT_NE(first.text.find("\"background\":1"), std::string::npos) << first.text;
  ASSERT_NE(second.text.find("\"background\":2"), std::string::npos) << second.text;
  std::string log = root_ + "/ostrel-tester/" + shell_->tag();
  std::string note1 = fmt::format("Background command 1 (`until [ -e \"$HOME/go\" ]; do sleep 0.01; done`) finished with exit code 1; its output is in {}/1.log.", log);
  std::string note2 =
      fmt::format("Background command 2 (`until [ -e \"$HOME/go\" ]; do sleep 0.01; done`) finished with signal 9; its output is in {}/2.log.", log);

  // Wait until both have ended, without telling anyone: the shell's own
  // processes are gone once their pids stop answering as ours.
  for (const std::string& text : {first.text, second.text}) {
    pid_t pid = Json::parse(text)["pid"];
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string all(std::istreambuf_iterator<char>(stat), {});
      if (all.find(") Z ") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Even an error answer carries the notes, lower job first.
  Answer next = call("Nope", Json::object());
  EXPECT_TRUE(next.is_error);
  EXPECT_EQ(next.text, "there is no tool 'Nope'\n\n" + note1 + "\n\n" + note2);
  EXPECT_EQ(call("Nope", Json::object()).text, "there is no tool 'Nope'");
}

TEST(Definitions, ByteForByte) {
  const std::string file_path = R"({"description":"Absolute, starting with ~, or relative to the shell's working folder.","type":"string"})";
  const std::string expected =
      R"([{"description":"Runs a command as the computer's user, in its shell, and answers its exit code and output (stdout and stderr together). It runs in a terminal of yours, named in the answer, that people can watch and take over; commands in one terminal share its shell, so a folder or variable carries to the next. The working folder starts at the home folder. A timeout never stops a command: one still running is answered with its terminal, where it goes on, for terminal_wait, terminal_read, and terminal_send to wait on, read, or stop. Long output keeps its start and end.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"command":{"type":"string"},)"
      R"("description":{"description":"What the command does, in a few words, for whoever watches.","type":"string"},)"
      R"("terminal":{"description":"A terminal of yours to run it in, keeping that shell's folder and environment, as an activated virtualenv. By default your own, or a new one when yours is busy.","type":"string"},)"
      R"("timeout":{"description":"Milliseconds to wait for it to finish; it keeps running after. Default 120000.","maximum":600000,"minimum":0,"type":"integer"}},)"
      R"("required":["command"],"type":"object"},"name":"bash"},)"
      R"({"annotations":{"readOnlyHint":true},"description":"Reads a file: its lines numbered from 1, 2000 at a time unless you say (offset is the first line). An image comes back as the picture itself, and a PDF as its text.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"file_path":)" + file_path +
      R"(,"limit":{"minimum":1,"type":"integer"},"offset":{"minimum":1,"type":"integer"}},"required":["file_path"],"type":"object"},"name":"read"},)"
      R"({"description":"Writes a whole file, replacing what it held and making its folders.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"content":{"type":"string"},"file_path":{"type":"string"}},"required":["file_path","content"],"type":"object"},"name":"write"},)"
      R"({"description":"Writes a file's bytes, given as base64, replacing what it held and making its folders, and answers its path and size. The host uses it to move files' bytes onto the computer, such as a person's upload. To write text, use write.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"data":{"description":"The bytes, as standard base64.","type":"string"},"file_path":)" + file_path +
      R"(},"required":["file_path","data"],"type":"object"},"name":"put_file"},)"
      R"({"annotations":{"readOnlyHint":true},"description":"Reads a file's bytes, up to 50 MB, and answers its path, size, and bytes as base64 in structured content. The host uses it to move files' bytes off the computer and back, such as to keep one as a stored file. To read a file yourself, use read.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"file_path":)" + file_path +
      R"(},"required":["file_path"],"type":"object"},"name":"get_file"},)"
      R"({"description":"Replaces exact text in a file: old_string must occur once, with its whitespace, unless replace_all replaces every occurrence. Read the file first.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"file_path":{"type":"string"},"new_string":{"type":"string"},"old_string":{"type":"string"},"replace_all":{"type":"boolean"}},"required":["file_path","old_string","new_string"],"type":"object"},"name":"edit"}])";
  EXPECT_EQ(json::compact(list()), expected);
  EXPECT_EQ(bash_description().size(), 558u);

  // Whatever the bash description, six tools from bash to edit.
  Json other = list("short");
  ASSERT_EQ(other.size(), 6u);
  EXPECT_EQ(other[0]["description"], "short");
  EXPECT_EQ(other[5]["name"], "edit");
}

}  // namespace
}  // namespace tillerd::work
