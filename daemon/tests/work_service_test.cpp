// The work tools end to end: real tools/call requests through the stand-in
// service and the real daemon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "linked_daemon.hpp"

namespace {

using support::LinkedDaemon;
using tillerd::Json;

std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

void put_text(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// Terminals run bash, whose integration reports each command's end.
support::RigOptions with_bash() {
  support::RigOptions options;
  options.env = {{"SHELL", "/bin/bash"}};
  return options;
}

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

// The system takes paths and commands as C strings: a NUL byte would cut
// them short, so each tool refuses them, and nothing runs or is written.
TEST(WorkTools, NulBytesAreRefusedBeforeAnythingHappens) {
  LinkedDaemon rig(with_bash());
  const std::string nul(1, '\0');
  const std::string root = rig.folder().path();
  const std::string bad_path = "file_path holds a NUL byte, which no file name can hold: remove it";
  const std::string bad_command = "the command holds a NUL byte, which bash can't take: remove it";
  put_text(root + "/kept.txt", "old\n");
  struct Case {
    std::string tool;
    Json arguments;
    std::optional<std::string> actor;
    std::string error;
  };
  std::vector<Case> cases = {
      {"write", {{"file_path", "nul.txt" + nul + ".other"}, {"content", "x"}}, {}, bad_path},
      {"put_file", {{"file_path", "nul.txt" + nul + ".other"}, {"data", "eA=="}}, {}, bad_path},
      {"read", {{"file_path", "kept.txt" + nul + ".other"}}, {}, bad_path},
      {"get_file", {{"file_path", "kept.txt" + nul + ".other"}}, {}, bad_path},
      {"edit", {{"file_path", "kept.txt" + nul + ".other"}, {"old_string", "old"}, {"new_string", "new"}}, {},
       bad_path},
      {"bash", {{"command", "touch before" + nul + "; touch after"}}, {}, bad_command},
      {"bash", {{"command", "touch before" + nul + "; touch after"}}, "agent", bad_command},
      {"terminal_open", {{"cwd", root + nul + "/elsewhere"}}, {},
       "cwd holds a NUL byte, which no folder name can hold: remove it"},
      // Typed into a line editor, which drops the NUL and runs the rest.
      {"terminal_open", {{"command", "touch before" + nul + "; touch after"}}, {}, bad_command},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + (c.actor ? " by " + *c.actor : ""));
    Json result = rig.call(c.tool, c.arguments, c.actor);
    EXPECT_TRUE(result["isError"].get<bool>()) << result.dump();
    EXPECT_EQ(text_of(result), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/nul.txt"));
  EXPECT_FALSE(std::filesystem::exists(root + "/before"));
  EXPECT_FALSE(std::filesystem::exists(root + "/after"));
  std::ifstream kept(root + "/kept.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old\n");
  Json terminals = Json::parse(text_of(rig.call("terminal_list")));
  EXPECT_EQ(terminals["terminals"], Json::array()) << "a terminal was opened";
}

// A folder is a path, not text: the hidden shell follows a cd into one
// whose name is not UTF-8, and the file tools act there.
TEST(WorkTools, TheHiddenShellFollowsCdIntoAFolderNamedInBytes) {
  LinkedDaemon rig;
  const std::string folder = rig.folder() / "caf\xE9";
  Json moved = bash(rig, "mkdir -p $'caf\\xe9' && cd $'caf\\xe9'");
  EXPECT_EQ(moved["exit_code"], 0);
  Json wrote = rig.call("write", {{"file_path", "note.txt"}, {"content", "here\n"}});
  EXPECT_FALSE(wrote["isError"].get<bool>()) << wrote.dump();
  EXPECT_TRUE(std::filesystem::exists(folder + "/note.txt"));
  EXPECT_FALSE(std::filesystem::exists(rig.folder() / "note.txt"));
  Json listed = bash(rig, "ls");
  EXPECT_EQ(listed["output"], "note.txt\n");
}

// From a terminal in the holder such a folder can only come as text, with
// U+FFFD in its name: the answer says that the folder was not followed.
TEST(WorkTools, ATerminalsFolderThatCannotBeFollowedIsSaidSo) {
  LinkedDaemon rig(with_bash());
  Json result = rig.call("bash", {{"command", "mkdir -p $'caf\\xe9' && cd $'caf\\xe9'"}}, "agent");
  ASSERT_FALSE(result["isError"].get<bool>()) << result.dump();
  Json answer = Json::parse(text_of(result));
  EXPECT_EQ(answer["exit_code"], 0) << answer.dump();
  EXPECT_EQ(answer["note"],
            "The terminal ended in another folder, but read, write, edit and the hidden shell stay in " +
                rig.folder().path() + ": its name isn't UTF-8, so it can't be passed on.")
      << answer.dump();
  Json wrote = rig.call("write", {{"file_path", "note.txt"}, {"content", "here\n"}});
  EXPECT_FALSE(wrote["isError"].get<bool>()) << wrote.dump();
  EXPECT_TRUE(std::filesystem::exists(rig.folder() / "note.txt"));
}

// A disk of 1 MiB for one test: a tmpfs in a mount namespace of the test's
// own thread, which the daemon it starts then shares; unmounted when it goes.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& where) : path_(where) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    std::filesystem::create_directory(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes a file until the disk is full.
  void fill() const {
    int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

std::string contents_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file the tools must write in place (it belongs to someone else) keeps
// its old bytes when the disk has no room for the new ones.
TEST(WorkTools, AFullDiskLeavesTheOldBytesOfAFileWrittenInPlace) {
  support::TempFolder place;
  SmallDisk disk(place / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "this system lets no test mount a small disk";
  std::string path = place / "disk/kept.txt";
  std::string old(307200, 'o');
  old.replace(1000, 4, "MARK");
  put_text(path, old);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  disk.fill();

  LinkedDaemon rig;
  Json wrote = rig.call("write", {{"file_path", path}, {"content", std::string(400 * 1024, 'n')}});
  EXPECT_TRUE(wrote["isError"].get<bool>()) << wrote.dump();
  EXPECT_EQ(text_of(wrote), "couldn't write " + path + ": No space left on device");
  EXPECT_EQ(contents_of(path), old);
  Json edited = rig.call("edit", {{"file_path", path}, {"old_string", "MARK"}, {"new_string", std::string(100 * 1024, 'e')}});
  EXPECT_TRUE(edited["isError"].get<bool>()) << edited.dump();
  EXPECT_EQ(text_of(edited), "No space left on device");
  EXPECT_EQ(contents_of(path), old);
}

}  // namespace
