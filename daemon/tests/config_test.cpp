// The configuration file: where it is, what it holds byte for byte, and what is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "binary.hpp"
#include "temp_folder.hpp"
#include "linked/config.hpp"

namespace tillerd::linked {
namespace {

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ConfigPath, FollowsTheEnvironment) {
  ::setenv("TILLERD_CONFIG", "relative/c.json", 1);
  EXPECT_EQ(config_path(), "relative/c.json");
  ::setenv("TILLERD_CONFIG", "", 1);
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(config_path(), "/home/ann/Library/Application Support/Ostrel/computer.json");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(config_path(), "Library/Application Support/Ostrel/computer.json");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(config_path(), "/profile/Library/Application Support/Ostrel/computer.json");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(config_path(), "/Library/Application Support/Ostrel/computer.json");
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("TILLERD_CONFIG");
  }
  support::TempFolder home;
  std::string file() const { return home / "Library/Application Support/Ostrel/computer.json"; }
};

TEST_F(ConfigFile, SavesExactBytesPrivatelyAndLoadsThemBack) {
  Config full{"https://service.example", "c-1", "tok\"en", "Ann's Mac", "org-9"};
  ::umask(0);
  auto saved = save(full);
  ::umask(022);
  ASSERT_TRUE(saved) << saved.error().short_form();
  EXPECT_EQ(*saved, file());
  EXPECT_EQ(testing::read_file(file()),
            "{\n  \"server\": \"https://service.example\",\n  \"computer\": \"c-1\",\n"
            "  \"token\": \"tok\\\"en\",\n  \"name\": \"Ann's Mac\",\n  \"organization\": \"org-9\"\n}");
  EXPECT_EQ(mode_of(file()), 0600u);
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, full);

  Config bare{"https://s", "c", "t", std::nullopt, std::nullopt};
  ASSERT_TRUE(save(bare));
  EXPECT_EQ(testing::read_file(file()), "{\n  \"server\": \"https://s\",\n  \"computer\": \"c\",\n  \"token\": \"t\"\n}");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "Library/Application Support/Ostrel"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ConfigFile, ReadsObjectsAndArraysAndRefusesWhatDoesNotFit) {
  struct Case {
    std::string text;
    std::string error;  // the cause under "couldn't read {}", empty when it loads
  };
  const std::vector<Case> cases = {
      {R"({"server":"s","computer":"c","token":"t"})", ""},
      {R"({"server":"s","computer":"c","token":"t","name":null,"organization":null,"extra":[1]})", ""},
      {R"(["s","c","t","n","o"])", ""},
      {R"(["s","c","t",null,null])", ""},
      {R"(["s","c","t"])", "invalid length 3, expected struct Config with 5 elements at line 1 column 13"},
      {R"({"server":"s","computer":"c"})", "missing field `token` at line 1 column 29"},
      {R"({"server":"s","server":"s","computer":"c","token":"t"})", "duplicate field `server` at line 1 column 22"},
      {R"({"server":"s","computer":"c","token":"t","name":3})", "invalid type: integer `3`, expected a string at line 1 column 50"},
  };
  std::filesystem::create_directories(home / "Library/Application Support/Ostrel");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_file(file(), c.text);
    auto loaded = load();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().short_form();
      EXPECT_EQ(loaded->token, "t");
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().chain(), (std::vector<std::string>{"couldn't read " + file(), c.error}));
    }
  }
  testing::write_file(file(), "{} {}");
  ASSERT_FALSE(load());
  testing::write_file(file(), "{\"server\":\"\xff\"}");
  auto bad = load();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("this computer isn't linked")) << bad.error().message();
}

TEST_F(ConfigFile, ReportsFoldersThatCannotBeMade) {
  testing::write_file(home / "Library", "a file where a folder should be");
  auto saved = save(Config{"https://s", "c", "t", {}, {}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().short_form(), "File exists");
}

}  // namespace
}  // namespace tillerd::linked
