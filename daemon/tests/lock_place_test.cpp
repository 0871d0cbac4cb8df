// Where the one-daemon lock lies: every spelling of one configuration file
// resolves to the same place, also before the file exists.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "main/lock_place.hpp"
#include "temp_folder.hpp"

namespace tillerd::main {
namespace {

namespace fs = std::filesystem;

TEST(LockPlace, EverySpellingOfOneFileResolvesAlike) {
  support::TempFolder folder;
  const std::string real = fs::canonical(folder.path());
  fs::create_symlink("computer.json", folder / "to-file");  // dangling until link saves
  fs::create_symlink("to-file", folder / "chain");
  fs::create_directory_symlink(".", folder / "alias");
  fs::create_symlink(real + "/later/x.json", folder / "absolute");
  struct Case {
    std::string path, resolved;
  };
  for (const auto& c : std::vector<Case>{
           {folder / "computer.json", real + "/computer.json"},
           {folder / "to-file", real + "/computer.json"},
           {folder / "chain", real + "/computer.json"},
           {folder / "alias/alias/computer.json", real + "/computer.json"},
           {folder / "alias/chain", real + "/computer.json"},
           // A link into a folder that is not there yet: it is made, as the save makes it.
           {folder / "absolute", real + "/later/x.json"},
       }) {
    auto resolved = resolved_config(c.path);
    ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().short_form();
    EXPECT_EQ(*resolved, c.resolved) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(folder / "later"));
  EXPECT_EQ(lock_beside(real + "/computer.json"), real + "/computer.json.lock");
}

TEST(LockPlace, ALoopOfLinksIsAnError) {
  support::TempFolder folder;
  fs::create_symlink("loop", folder / "loop");
  auto resolved = resolved_config(folder / "loop");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().short_form().find("couldn't resolve " + folder / "loop" + ": "), 0u)
      << resolved.error().short_form();
}

}  // namespace
}  // namespace tillerd::main
