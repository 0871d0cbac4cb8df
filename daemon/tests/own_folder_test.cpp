// The per-user private folder: made private, and refused when it is not safely ours.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "binary.hpp"
#include "temp_folder.hpp"
#include "own_folder.hpp"

namespace tillerd::main {
namespace {

// SetUp points TMPDIR at a fresh temporary folder and USER at "ann", so own_folder is expected at
// <tmp>/ostrel-ann. setenv changes the whole process, which is why it is redone before each test.
class OwnFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("USER", "ann", 1);
  }
  support::TempFolder tmp;
};

// lstat reports a link itself rather than its target. The mask keeps the permission and special
// bits.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Under umask 022 a plain mkdir would give 0755, so the 0700 shows the mode is set explicitly. A
// folder loosened to 0755 is tightened again on the next call.
TEST_F(OwnFolder, IsMadePrivateAndMadePrivateAgain) {
  ::umask(022);
  auto folder = own_folder();
  ASSERT_TRUE(folder) << folder.error().short_form();
  EXPECT_EQ(*folder, tmp / "ostrel-ann");
  EXPECT_EQ(mode_of(*folder), 0700u);
  ::chmod(folder->c_str(), 0755);
  ASSERT_TRUE(own_folder());
  EXPECT_EQ(mode_of(*folder), 0700u);
}

// When USER is unset or empty, the name comes from the effective uid's passwd entry.
TEST_F(OwnFolder, WithoutAUserNamesItAfterTheEffectiveUser) {
  struct passwd* entry = ::getpwuid(::geteuid());
  ASSERT_TRUE(entry && entry->pw_name && *entry->pw_name) << "this machine's user database has no name for us";
  std::string name = entry->pw_name;
  ::unsetenv("USER");
  auto unset = own_folder();
  ASSERT_TRUE(unset) << unset.error().short_form();
  EXPECT_EQ(*unset, tmp / ("ostrel-" + name));
  ::setenv("USER", "", 1);
  auto empty = own_folder();
  ASSERT_TRUE(empty) << empty.error().short_form();
  EXPECT_EQ(*empty, tmp / ("ostrel-" + name));
}

// A symlink is refused even when it points at a folder we own, with the same message as a foreign
// owner.
TEST_F(OwnFolder, RefusesALinkEvenToOurOwnFolder) {
  std::filesystem::create_directory(tmp / "mine");
  std::filesystem::create_directory_symlink(tmp / "mine", tmp / "ostrel-ann");
  auto folder = own_folder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().short_form(), tmp / "ostrel-ann" + " belongs to someone else");
}

TEST_F(OwnFolder, RefusesAFolderOfAnotherUser) {
  // Only root may chown a folder to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  std::filesystem::create_directory(tmp / "ostrel-ann");
  ASSERT_EQ(::chown((tmp / "ostrel-ann").c_str(), 65534, 65534), 0);
  auto folder = own_folder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().short_form(), tmp / "ostrel-ann" + " belongs to someone else");
}

// A regular file in the folder's place fails with the system's own "File exists" text.
TEST_F(OwnFolder, RefusesAFileInItsPlace) {
  testing::write_file(tmp / "ostrel-ann", "");
  auto folder = own_folder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().short_form(), "File exists");
}

// Eight threads call at once and all must succeed, so losing a race to create the folder must not
// count as failure.
TEST_F(OwnFolder, CallersAtOnceAllGetIt) {
  std::vector<std::thread> callers;
  std::atomic<int> good = 0;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (own_folder()) ++good;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good, 8);
}

}  // namespace
}  // namespace tillerd::main
