// The open tool through the real OstrelComputer on a private display, with
// desktop entries and default apps of its own (found through XDG_DATA_DIRS
// and XDG_CONFIG_HOME in a private folder, never the machine's apps): each
// opened app is our XCB test client, whose new window the answer names.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/desktop.hpp"

namespace helper::testing {
namespace {

using tillerd::Json;

std::string entry(const std::string& name, const std::string& wm_class, const std::string& exec_tail,
                  const std::string& mime = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + HELPER_TEST_WINDOWS_BINARY + " --class " +
         wm_class + " " + exec_tail + "\nStartupWMClass=" + wm_class + "\n" +
         (mime.empty() ? "" : "MimeType=" + mime + "\n");
}

struct OpenTest : ::testing::Test {
  Xvfb x;
  Folder data;
  std::vector<pid_t> opened;

  OpenTest() {
    data.write("system/applications/org.tiller.Pad.desktop", entry("Tiller Pad", "TillerPad", "Pad:300x200+40+50"));
    data.write("data/applications/tiller-viewer.desktop",
               entry("Tiller Viewer", "TillerViewer", "--opens %f", "text/plain;"));
    data.write("data/applications/tiller-browser.desktop",
               entry("Tiller Browser", "TillerBrowser", "--opens %u", "x-scheme-handler/https;"));
    data.write("data/applications/tiller-quiet.desktop",
               "[Desktop Entry]\nType=Application\nName=Tiller Quiet\nExec=true\n");
    data.write("config/mimeapps.list",
               "[Default Applications]\ntext/plain=tiller-viewer.desktop\n"
               "x-scheme-handler/https=tiller-browser.desktop\n");
    data.write("home/notes.txt", "some notes\n");
    // File types come from the shared MIME database; no app comes with it.
    std::filesystem::create_directory_symlink("/usr/share/mime", data.path() + "/system/mime");
  }

  ~OpenTest() override {
    for (pid_t pid : opened) ::kill(pid, SIGTERM);
  }

  // The process of the window the answer names, ended with the test.
  pid_t owner(const std::string& answer) {
    std::smatch found;
    if (!std::regex_search(answer, found, std::regex("window (\\d+) of"))) return 0;
    pid_t pid = window_pid(x.display(), uint32_t(std::stoul(found[1].str())));
    if (pid > 0) opened.push_back(pid);
    return pid;
  }
};

// Everything that opens: an app by its name (also as "Name.app") or its
// entry's id, a file with its type's default app (also under "~"), and a
// page with its scheme's handler.
TEST_F(OpenTest, OpensWithThePersonsDefaultsAndNamesTheNewWindow) {
  Desktop desktop(x, data, {{"HOME", data.path() + "/home"}});
  struct Case {
    Json arguments;
    std::string app;
  };
  const Case cases[] = {
      {{{"app", "Tiller Pad"}}, "Tiller Pad"},
      {{{"app", "tiller pad.app"}}, "Tiller Pad"},
      {{{"app", "org.tiller.Pad"}}, "Tiller Pad"},
      {{{"app", "org.tiller.Pad.desktop"}}, "Tiller Pad"},
      {{{"path", data.path() + "/home/notes.txt"}}, "Tiller Viewer"},
      {{{"path", "~/notes.txt"}}, "Tiller Viewer"},
      {{{"url", 7}, {"path", "~/notes.txt"}}, "Tiller Viewer"},
      {{{"url", "https://example.com/a%20page?q=1"}}, "Tiller Browser"},
  };
  for (const Case& c : cases) {
    Json arguments = c.arguments;
    arguments["settle_ms"] = 0;
    Json result = desktop.call("open", arguments);
    std::string text = result["content"][0]["text"];
    EXPECT_TRUE(std::regex_match(text, std::regex("Opened; window \\d+ of " + c.app +
                                                  " shows\\. The screen (changed|did not change)\\.")))
        << c.arguments.dump() << ": " << text;
    EXPECT_EQ(result["isError"], false);
    pid_t pid = owner(text);
    ASSERT_GT(pid, 0) << text;
    // The app is the person's: a session of its own, default signals, and
    // nothing of ours but the null device.
    EXPECT_EQ(::getsid(pid), pid);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) {
        EXPECT_EQ(line.substr(line.find_first_not_of(" \t", 7)), "0000000000000000") << line;
      }
    }
    for (int fd : {0, 1, 2}) {
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
                "/dev/null");
    }
  }
  // What the file and the page were opened as.
  auto titles = desktop.call("windows")["structuredContent"]["windows"].dump();
  EXPECT_NE(titles.find("\"title\":\"" + data.path() + "/home/notes.txt\""), std::string::npos) << titles;
  EXPECT_NE(titles.find("\"title\":\"https://example.com/a%20page?q=1\""), std::string::npos) << titles;
}

// An app that shows no new window (as a browser that reuses its window):
// the polls end after five seconds and say so.
TEST_F(OpenTest, AnAppThatShowsNoNewWindowIsReportedAfterFiveSeconds) {
  Desktop desktop(x, data);
  Json result = desktop.call("open", {{"app", "Tiller Quiet"}, {"settle_ms", 0}});
  EXPECT_EQ(result["content"][0]["text"],
            "Opened; no new window showed within five seconds, so it may have reused one. The screen did not change.");
  EXPECT_EQ(result["isError"], false);
}

TEST_F(OpenTest, WhatCannotBeOpenedIsSaid) {
  Desktop desktop(x, data, {{"HOME", data.path() + "/home"}});
  struct Case {
    Json arguments;
    std::string answer;
  };
  const Case cases[] = {
      {Json::object(), "open needs a url, a path, or an app."},
      {{{"url", 1}, {"path", false}, {"app", Json::array()}}, "open needs a url, a path, or an app."},
      {{{"url", "example page"}}, "'example page' is not a web address."},
      {{{"url", "example.com"}}, "'example.com' is not a web address."},
      {{{"url", "https://exa mple.com"}}, "'https://exa mple.com' is not a web address."},
      {{{"url", "https://example.com/%zz"}}, "'https://example.com/%zz' is not a web address."},
      {{{"path", "~/missing.txt"}}, "There is no file at ~/missing.txt."},
      {{{"path", ""}}, "There is no file at ."},
      {{{"app", "Nothing Here"}}, "There is no app 'Nothing Here'."},
      {{{"app", "tiller-pad"}}, "There is no app 'tiller-pad'."},
      {{{"app", "org.tiller.Missing"}}, "There is no app 'org.tiller.Missing'."},
  };
  for (const Case& c : cases) {
    Json arguments = c.arguments;
    arguments["settle_ms"] = 0;
    Json result = desktop.call("open", arguments);
    EXPECT_EQ(result["content"][0]["text"], c.answer) << c.arguments.dump();
    EXPECT_EQ(result["isError"], true) << c.arguments.dump();
  }
  // An address no app takes fails at once, rather than waiting for a window.
  Json result = desktop.call("open", {{"url", "tiller-nothing:here"}});
  EXPECT_TRUE(result["content"][0]["text"].get<std::string>().starts_with(
      "there is no app to open tiller-nothing:here with"))
      << result.dump();
  EXPECT_EQ(result["isError"], true);
}

}  // namespace
}  // namespace helper::testing
