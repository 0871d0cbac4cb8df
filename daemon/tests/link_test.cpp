// Linking: the computer description (name rule, offers), the reading of the
// service's answer, and `tillerd link` end to end against the stand-in.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "work/about.hpp"
#include "linked/config.hpp"
#include "linked/link.hpp"
#include "linked_daemon.hpp"

namespace {

using namespace tillerd;
using support::long_wait;

// Sets environment variables for one test and puts them back after.
class EnvScope {
 public:
  // The old value is recorded before the change. Setting one name twice records two entries, the
  // first holding the value from before the test.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // Restoring in reverse order makes a variable set twice end with its original value. With PATH=a
  // at the start and sets to b and then c, it goes back to b and then to a.
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A folder of fake programs, each noting in `ran` that it ran.
class FakePrograms {
 public:
  // The script appends a line with its name and arguments to the ran file, prints output without a
  // trailing newline, and exits with status. Output is placed inside single quotes. chmod 0755
  // makes the script runnable through PATH.
  void add(const std::string& name, const std::string& output, int status) {
    std::string file = folder_ / name;
    std::ofstream(file) << "#!/bin/sh\necho " << name << " \"$@\" >> '" << ran_file() << "'\nprintf '%s' '" << output
                        << "'\nexit " << status << "\n";
    ::chmod(file.c_str(), 0755);
  }
  std::string path() const { return folder_.path(); }
  std::string ran_file() const { return folder_ / "ran"; }
  // An absent ran file gives an empty string, which is how the tests show that nothing ran.
  std::string ran() const {
    std::ifstream in(ran_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  support::TempFolder folder_;
};

TEST(About, NameRule) {
  struct Case {
    std::string raw, name;
  };
  // Surrounding whitespace is trimmed, the name is cut at its first dot, and an empty result
  // becomes "computer". So ".hidden" and "\n" both become "computer".
  for (const auto& c : std::vector<Case>{{"box.local\n", "box"},
                                         {"  studio  ", "studio"},
                                         {".hidden", "computer"},
                                         {"", "computer"},
                                         {"\n", "computer"},
                                         {"a.b.c", "a"}}) {
    EXPECT_EQ(work::tidy_name(c.raw), c.name) << c.raw;
  }

  FakePrograms programs;
  programs.add("hostname", "desk.example.com\n", 3);  // the status is not looked at
  EnvScope env;
  // PATH names only the fake folder, so the fake hostname is the only one found.
  env.set("PATH", programs.path());
  env.set("COMPUTERNAME", std::nullopt);
  EXPECT_EQ(work::computer_name(), "desk");
  // An empty COMPUTERNAME still counts as set: hostname is not run and the name falls back to
  // "computer".
  env.set("COMPUTERNAME", "");
  ::unlink(programs.ran_file().c_str());
  EXPECT_EQ(work::computer_name(), "computer");
  EXPECT_EQ(programs.ran(), "") << "hostname must not run when COMPUTERNAME is set";
  env.set("COMPUTERNAME", " lab.example ");
  EXPECT_EQ(work::computer_name(), "lab");
  // A name passed to here is used unchanged, even when empty.
  EXPECT_EQ(work::About::here(std::string("")).name, "") << "a given name is used unchanged";
  env.set("COMPUTERNAME", std::nullopt);
  // With neither COMPUTERNAME nor any hostname on PATH, the name falls back to "computer".
  env.set("PATH", "/nonexistent");
  EXPECT_EQ(work::computer_name(), "computer");
}

TEST(About, OffersInTheirOrder) {
  EnvScope env;
  {
    FakePrograms programs;
    // These fakes exit 1 yet are still offered, so being found on PATH is enough for them. Only
    // xcodebuild and xcrun are run, as the ran check shows.
    for (auto name : {"cargo", "git", "node", "docker", "adb"}) programs.add(name, "", 1);
    programs.add("xcodebuild", "Xcode 16", 0);
    programs.add("xcrun", "", 0);
    env.set("PATH", programs.path());
    // The result keeps a fixed order, not the order in which the fakes were added.
    EXPECT_EQ(work::offers(), (std::vector<std::string>{"Xcode", "iOS simulators", "Android SDK", "Docker",
                                                         "Node.js", "git", "Rust"}));
    EXPECT_EQ(programs.ran(), "xcodebuild -version\nxcrun simctl help\n");
  }
  {
    FakePrograms programs;
    // xcodebuild failing leaves out both Xcode-based offers, and xcrun is never run.
    programs.add("xcodebuild", "", 1);
    programs.add("xcrun", "", 0);
    programs.add("git", "", 0);
    env.set("PATH", programs.path());
    EXPECT_EQ(work::offers(), (std::vector<std::string>{"git"}));
    EXPECT_EQ(programs.ran(), "xcodebuild -version\n") << "xcrun is tried only after Xcode was found";
  }
  env.set("PATH", "/nonexistent");
  EXPECT_TRUE(work::offers().empty());
  // With nothing on PATH, offers is empty while os still reports "linux".
  EXPECT_EQ(work::About::here(std::nullopt).os, "linux");
}

TEST(Linked, ReadsTheAnswer) {
  struct Case {
    long status;
    std::string body;
    std::string error;  // short form; empty: success
  };
  // Only status 200 with a string token succeeds; extra fields are ignored and 201 is refused even
  // with a valid body. A 400 whose message is a string shows that message, and anything else gives
  // "the server answered" and the status.
  std::vector<Case> cases{
      {200, R"({"computer":"c","token":"t","organization":"o","extra":1})", ""},
      {200, R"({"computer":"c","organization":"o"})", "the server's answer had no token: missing field `token` at line 1 column 35"},
      {200, R"({"computer":"c","token":5,"organization":"o"})", "the server's answer had no token: invalid type: integer `5`, expected a string at line 1 column 45"},
      {200, "not json", ""},
      {400, R"({"message":"That code has expired."})", "That code has expired."},
      {400, R"({"message":5})", "the server answered 400"},
      {500, "<html>oops</html>", "the server answered 500"},
      {201, R"({"computer":"c","token":"t","organization":"o"})", "the server answered 201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = linked::linked(c.status, c.body);
    // This case has no short form in the table; only the top-level message is compared.
    if (c.body == "not json") {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), "the server's answer had no token");
    } else if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().short_form();
      EXPECT_EQ(answer->computer, "c");
      EXPECT_EQ(answer->token, "t");
      EXPECT_EQ(answer->organization, "o");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().short_form(), c.error);
    }
  }
  // A body with the token key twice is refused.
  auto twice = linked::linked(200, R"({"computer":"c","token":"t","token":"u","organization":"o"})");
  EXPECT_FALSE(twice);
}

// `tillerd link --no-connect` against the stand-in.
struct LinkRun {
  explicit LinkRun(standin::Service& service, std::vector<std::string> extra = {}, std::string server = "") {
    std::vector<std::string> arguments{"link", "--server", server.empty() ? service.url() : server, "--code",
                                       service.options().code, "--no-connect"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    support::DaemonProcess daemon(arguments, support::daemon_env(folder, {}));
    code = daemon.wait_exit(long_wait);
    out = daemon.out();
    err = daemon.err();
  }
  std::string config() const {
    std::ifstream in(folder / "computer.json");
    // A missing file reads as "", which the failure tests use to show nothing was saved.
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
  }
  support::TempFolder folder;
  std::optional<int> code;
  std::string out, err;
};

TEST(Link, SavesTheCredentialsAndSaysSo) {
  standin::Service service({});
  LinkRun run(service, {"--name", "studio"}, service.url() + "//");
  ASSERT_EQ(run.code, 0) << run.err;
  std::string path = run.folder / "computer.json";
  EXPECT_EQ(run.out, "Linked studio to Ostrel (organization-1). Saved to " + path + ".\n");
  EXPECT_EQ(run.config(), "{\n  \"server\": \"" + service.url() +
                              "\",\n  \"computer\": \"computer-1\",\n  \"token\": \"token-1\",\n"
                              "  \"name\": \"studio\",\n  \"organization\": \"organization-1\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file holding the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto requests = service.link_requests();
  ASSERT_EQ(requests.size(), 1u);
  Json body = requests[0];
  EXPECT_EQ(body["code"], service.options().code);
  EXPECT_EQ(body["name"], "studio");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_TRUE(body["offers"].is_array());
  EXPECT_TRUE(body["shell"].is_string() || body["shell"].is_null());
  std::vector<std::string> keys;
  for (auto& [key, value] : body.items()) keys.push_back(key);
  // The body has exactly these six keys, compared in the order items() yields them.
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "code", "name", "offers", "os", "shell"}));
}

TEST(Link, FailuresSaveNothing) {
  standin::Service service({});
  struct Case {
    int status;
    std::string body;
    std::string printed;
  };
  std::vector<Case> cases{
      {400, R"({"message":"this link code is not valid"})", "Error: this link code is not valid\n"},
      {500, "<html>down</html>", "Error: the server answered 500\n"},
      {200, R"({"computer":"c","organization":"o"})",
       "Error: the server's answer had no token\n\nCaused by:\n    missing field `token` at line 1 column 35\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service.script_link_answer(c.status, c.body);
    LinkRun run(service);
    // Each failure exits 1, prints only to stderr, and leaves no config file.
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, c.printed);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.config(), "");
  }
}

TEST(Link, PlainHttpOnlyToThisComputer) {
  standin::Service service({});
  // A server on another host over plain http is refused before anything is sent.
  LinkRun far(service, {}, "http://192.0.2.1:9");
  // The refusal comes before any request, so the unreachable host is never contacted.
  EXPECT_EQ(far.code, 1);
  EXPECT_NE(far.err.find("Error: couldn't reach http://192.0.2.1:9\n\nCaused by:\n    http:// sends the token in "
                         "the clear"),
            std::string::npos)
      << far.err;

  // A redirect to plain http elsewhere is not followed ...
  service.script_link_answer(307, "", {{"Location", "http://192.0.2.1:9/api/computers/link"}});
  LinkRun redirected(service);
  EXPECT_EQ(redirected.code, 1);
  EXPECT_NE(redirected.err.find("use https:// for http://192.0.2.1:9/api/computers/link"), std::string::npos)
      << redirected.err;
  EXPECT_EQ(redirected.config(), "");

  // ... while one to this computer is, with the request body kept.
  standin::Service target({});
  service.script_link_answer(307, "", {{"Location", target.url() + "/api/computers/link"}});
  LinkRun followed(service);
  EXPECT_EQ(followed.code, 0) << followed.err;
  ASSERT_EQ(target.link_requests().size(), 1u);
  EXPECT_EQ(target.link_requests()[0]["code"], service.options().code);
}

TEST(Link, UnreachableServerNamesIt) {
  standin::Service service({});
  // A port on this computer that the test expects nothing to listen on.
  std::string server = "http://127.0.0.1:1";
  LinkRun run(service, {}, server + "/");
  EXPECT_EQ(run.code, 1);
  // The error must start with the server named without its trailing slash.
  EXPECT_EQ(run.err.find("Error: couldn't reach " + server + "\n\nCaused by:\n    "), 0u) << run.err;
}

}  // namespace
