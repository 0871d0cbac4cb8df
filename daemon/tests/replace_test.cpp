// Replacing a file whole, as the file tools, the configuration file and the
// shell-integration scripts do, on real files: atomically, keeping the mode
// and the links, in place where a rename cannot keep the file (unless that
// is forbidden), never losing the old bytes, and stopped by a last look.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replace.hpp"
#include "temp_folder.hpp"

namespace tillerd {
namespace {

namespace fs = std::filesystem;

class Replace : public ::testing::Test {
 protected:
  void TearDown() override { ::chmod(root_.c_str(), 0755); }

  std::string put_bytes(const std::string& name, std::string_view bytes) {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  static std::string outcome(const Status& status) { return status ? "ok" : status.error().short_form(); }
  // The names in the folder: no temporary file may be left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Makes `path` a file that a rename cannot replace: as root, one that
  // belongs to someone else; otherwise one in a folder we may not add to.
  void write_in_place_only(const std::string& path) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    } else {
      ASSERT_EQ(::chmod(root_.c_str(), 0555), 0);
    }
  }

  support::TempFolder folder_;
  std::string root_ = folder_.path();
};

TEST_F(Replace, ReplacesAtomicallyKeepingModeAndLinks) {
  std::string target = put_bytes("target.sh", "old\n");
  ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
  ino_t old_inode = stat_of(target).st_ino;
  std::string link = root_ + "/link";
  ASSERT_EQ(::symlink("target.sh", link.c_str()), 0);

  ASSERT_EQ(outcome(replace_file(link, "new\n")), "ok");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contents(target), "new\n");
  EXPECT_NE(stat_of(target).st_ino, old_inode) << "written in place, not replaced";
  ASSERT_EQ(outcome(replace_file(target, "bytes")), "ok");
  EXPECT_EQ(contents(target), "bytes");
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0751u);

  // A link to a file that does not exist yet creates it.
  std::string dangling = root_ + "/dangling";
  ASSERT_EQ(::symlink("created", dangling.c_str()), 0);
  ASSERT_EQ(outcome(replace_file(dangling, "made\n")), "ok");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(contents(root_ + "/created"), "made\n");

  EXPECT_EQ(names(), (std::vector<std::string>{"created", "dangling", "link", "target.sh"}));
}

// A private file: new or old, it gets exactly the mode asked for, whatever
// the umask or its old mode.
TEST_F(Replace, AGivenModeHoldsForNewAndOldFiles) {
  std::string fresh = root_ + "/fresh.json";
  ::umask(0);
  Status made = replace_file(fresh, "{}", Replacing().with_mode(0600));
  ::umask(022);
  ASSERT_EQ(outcome(made), "ok");
  EXPECT_EQ(stat_of(fresh).st_mode & 07777, 0600u);

  std::string open = put_bytes("open.json", "{}");
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  ASSERT_EQ(outcome(replace_file(open, "{\"a\":1}", Replacing().with_mode(0600))), "ok");
  EXPECT_EQ(stat_of(open).st_mode & 07777, 0600u);
  EXPECT_EQ(contents(open), "{\"a\":1}");
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh.json", "open.json"}));
}

// Where a rename cannot keep the file, it is written in place; forbidden
// that, the file is replaced or left as it was, never half-written.
TEST_F(Replace, InPlaceOnlyWhereARenameCannotKeepTheFile) {
  std::string path = put_bytes("kept.txt", "old\n");
  ino_t inode = stat_of(path).st_ino;
  write_in_place_only(path);
  ASSERT_EQ(outcome(replace_file(path, "new\n")), "ok");
  EXPECT_EQ(contents(path), "new\n");
  EXPECT_EQ(stat_of(path).st_ino, inode);

  Status whole = replace_file(path, "newer\n", Replacing().never_in_place());
  if (::geteuid() == 0) {
    // Root may rename over another's file.
    EXPECT_EQ(outcome(whole), "ok");
    EXPECT_NE(stat_of(path).st_ino, inode);
    EXPECT_EQ(contents(path), "newer\n");
  } else {
    EXPECT_EQ(outcome(whole), "Permission denied");
    EXPECT_EQ(contents(path), "new\n");
  }
  ::chmod(root_.c_str(), 0755);

  // A FIFO is written into, or, forbidden that, replaced by a file.
  std::string fifo = root_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(outcome(replace_file(fifo, "x")), "No such device or address");  // no reader
  EXPECT_TRUE(fs::is_fifo(fifo));
  ASSERT_EQ(outcome(replace_file(fifo, "x", Replacing().never_in_place())), "ok");
  EXPECT_TRUE(fs::is_regular_file(fifo));
  EXPECT_EQ(contents(fifo), "x");
}

// What `work` answers in a child process whose files may not grow past
// `limit` bytes: a write beyond fails there with EFBIG, as on a full disk.
std::string with_file_size_limit(rlim_t limit, const std::function<std::string()>& work) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit most { limit, limit };
    ::setrlimit(RLIMIT_FSIZE, &most);
    std::string said = work();
    (void)!::write(ends[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string said;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

TEST_F(Replace, AnInPlaceWriteThatCannotFinishKeepsTheOldBytes) {
  std::string old(307200, 'o');
  old.replace(1000, 4, "MARK");
  std::string path = put_bytes("kept.txt", old);
  write_in_place_only(path);
  const rlim_t limit = 400 * 1024;
  struct Case {
    std::string name;
    std::string bytes;
    std::string outcome;
    std::string after;
  };
  std::vector<Case> cases = {
      {"longer than the limit", std::string(600 * 1024, 'n'), "File too large", old},
      {"the old bytes and more past the limit", old + std::string(150 * 1024, 'e'), "File too large", old},
      // What fits goes in whole, and the file is cut to its new length.
      {"longer, within the limit", std::string(350 * 1024, 'n'), "ok", std::string(350 * 1024, 'n')},
      {"shorter", "short\n", "ok", "short\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_file_size_limit(limit, [&] { return outcome(replace_file(path, c.bytes)); }), c.outcome) << c.name;
    EXPECT_EQ(contents(path), c.after) << c.name;
  }
}

// The last look before the old contents go stops the replacement, whichever
// way the file is written.
TEST_F(Replace, ALastLookCanStopIt) {
  std::string path = put_bytes("racy.txt", "old text\n");
  std::vector<const struct stat*> seen;
  auto changed = [&](const struct stat* now) -> Status {
    seen.push_back(now);
    return Error("it changed");
  };
  EXPECT_EQ(outcome(replace_file(path, "new text\n", Replacing().if_unchanged(changed))), "it changed");
  EXPECT_EQ(contents(path), "old text\n");
  write_in_place_only(path);
  EXPECT_EQ(outcome(replace_file(path, "new text\n", Replacing().if_unchanged(changed))), "it changed");
  EXPECT_EQ(contents(path), "old text\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_NE(seen[1], nullptr);
  ::chmod(root_.c_str(), 0755);
  EXPECT_EQ(names(), std::vector<std::string>{"racy.txt"});
}

}  // namespace
}  // namespace tillerd
