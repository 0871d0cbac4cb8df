// The work tools end to end: real tools/call requests through the stand-in
// service and the real daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "linked_daemon.hpp"

namespace {

using support::LinkedDaemon;
using tillerd::Json;

std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

Json bash(LinkedDaemon& rig, const std::string& command, std::optional<int> timeout = std::nullopt) {
  Json arguments{{"command", command}};
  if (timeout) arguments["timeout"] = *timeout;
  Json result = rig.call("bash", arguments);
  EXPECT_FALSE(result["isError"].get<bool>()) << result.dump();
  return Json::parse(text_of(result));
}

TEST(WorkTools, AreListedInTheirOrder) {
  LinkedDaemon rig;
  Json reply = rig.request("tools/list");
  std::vector<std::string> names;
  for (const auto& tool : reply["result"]["tools"]) names.push_back(tool["name"]);
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
            (std::vector<std::string>{"bash", "read", "write", "put_file", "get_file", "edit"}));
}

TEST(WorkTools, HiddenShellFollowsCdAndReportsBackgroundEndsOnce) {
  LinkedDaemon rig;
  bash(rig, "mkdir -p \"it's a folder\" && cd \"it's a folder\"");
  Json where = bash(rig, "pwd");
  EXPECT_EQ(where["output"], rig.folder().path() + "/it's a folder\n");
  EXPECT_EQ(where["exit_code"], 0);
  // Relative paths of the file tools resolve there too.
  Json wrote = rig.call("write", {{"file_path", "note.txt"}, {"content", "one\ntwo\n"}});
  EXPECT_FALSE(wrote["isError"].get<bool>()) << wrote.dump();
  EXPECT_TRUE(std::filesystem::exists(rig.folder() / "it's a folder/note.txt"));

  Json failed = bash(rig, "exit 3");
  EXPECT_EQ(failed["exit_code"], 3);

  Json started = bash(rig, "sleep 0.3; echo done", 0);
  ASSERT_TRUE(started.contains("background")) << started.dump();
  // The note comes with whichever answer first follows the job's end, and only once.
  std::string told;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (told.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Json answer = rig.call("bash", {{"command", "true"}});
    std::string text = text_of(answer);
    auto at = text.find("\n\nBackground command");
    if (at != std::string::npos) told = text.substr(at + 2);
  }
  EXPECT_TRUE(told.starts_with("Background command")) << told;
  EXPECT_EQ(text_of(rig.call("bash", {{"command", "true"}})).find("Background command"), std::string::npos);
}

TEST(WorkTools, FilesTravelWholeAndPicturesComeAsImages) {
  LinkedDaemon rig;
  Json put = rig.call("put_file", {{"file_path", "blob.bin"}, {"data", "AAH//iBiaW5hcnkgDQo="}});
  ASSERT_FALSE(put["isError"].get<bool>()) << put.dump();
  Json got = rig.call("get_file", {{"file_path", "blob.bin"}});
  ASSERT_FALSE(got["isError"].get<bool>()) << got.dump();
  EXPECT_EQ(got["structuredContent"]["data"], "AAH//iBiaW5hcnkgDQo=");
  EXPECT_EQ(got["structuredContent"]["size"], 14);  // 00 01 ff fe " binary " \r \n
  EXPECT_EQ(got["structuredContent"]["path"], rig.folder() / "blob.bin");

  Json refused = rig.call("put_file", {{"file_path", "bad.bin"}, {"data", "AAH//i=="}});
  EXPECT_TRUE(refused["isError"].get<bool>());
  EXPECT_TRUE(text_of(refused).starts_with("data isn't standard base64")) << text_of(refused);
  EXPECT_FALSE(std::filesystem::exists(rig.folder() / "bad.bin"));

  std::filesystem::copy_file(std::string(TILLERD_SOURCE_DIR) + "/daemon/tests/fixtures/dots.png",
                             rig.folder() / "dots.png");
  Json picture = rig.call("read", {{"file_path", "dots.png"}});
  ASSERT_EQ(picture["content"].size(), 2u) << picture.dump();
  EXPECT_EQ(picture["content"][0]["text"], rig.folder() / "dots.png");
  EXPECT_EQ(picture["content"][1]["type"], "image");
  EXPECT_EQ(picture["content"][1]["mimeType"], "image/png");
}

TEST(WorkTools, NamesAreExactAndArgumentsMustFit) {
  LinkedDaemon rig;
  Json wrong_case = rig.call("Bash", {{"command", "true"}});
  EXPECT_TRUE(wrong_case["isError"].get<bool>());
  EXPECT_EQ(text_of(wrong_case), "there is no tool 'Bash'");
  Json not_fitting = rig.call("bash", {{"command", 5}});
  EXPECT_TRUE(not_fitting["isError"].get<bool>());
  EXPECT_EQ(text_of(not_fitting), "these arguments don't fit the tool: invalid type: integer `5`, expected a string");
  Json edit = rig.call("edit", {{"file_path", "missing.txt"}, {"old_string", "a"}, {"new_string", "b"}});
  EXPECT_TRUE(edit["isError"].get<bool>());
}

}  // namespace
