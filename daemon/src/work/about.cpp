/*
 * Gathers the computer description: the build's operating system and processor, chosen at compile
 * time; a name from COMPUTERNAME or the hostname program; the developer tools found on PATH; and
 * the described shell program. About::here only assembles these, and every probe falls back to a
 * default or leaves a tool out.
 */
#include "work/about.hpp"

#include <cstdlib>

#include "integration/program.hpp"
#include "line.hpp"
#include "process.hpp"
#include "shell/found.hpp"
#include "text.hpp"

namespace tillerd::work {
namespace {

// Runs a program found on PATH with empty input and thrown-away output; true
// when it exits with status 0. No time limit: these are the system's own tools.
bool succeeds(const std::vector<std::string>& argv) {
  process::Spawn launch;
  launch.argv = argv;
  auto output = process::run(launch, std::nullopt, 64 << 10);
  return output && process::exited(output->status, 0);
}

}  // namespace

std::string_view build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string_view build_arch() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string tidy_name(const std::string& raw) {
  std::string name(trimmed(raw, White::ascii));
  // find returns npos when there is no ".", and substr(0, npos) keeps the whole name; "mac.local"
  // becomes "mac".
  name = name.substr(0, name.find('.'));
  return name.empty() ? "computer" : name;
}

std::string computer_name() {
  const char* given = std::getenv("COMPUTERNAME");
  // A COMPUTERNAME that isn't valid UTF-8 is passed over, and the hostname program is asked
  // instead.
  if (given && text::valid_utf8(given)) return tidy_name(given);
  process::Spawn launch;
  launch.argv = {"hostname"};
  auto output = process::run(launch);
  // If hostname can't be run, the name is "computer" without any trimming.
  if (!output) return "computer";
  return tidy_name(text::lossy(output->out));
}

std::vector<std::string> offers() {
  std::vector<std::string> found;
  // iOS simulators are looked for only once xcodebuild -version has run successfully.
  if (shell::found("xcodebuild") && succeeds({"xcodebuild", "-version"})) {
    found.push_back("Xcode");
    if (shell::found("xcrun") && succeeds({"xcrun", "simctl", "help"})) found.push_back("iOS simulators");
  }
  static constexpr std::pair<const char*, const char*> on_path[] = {
      {"Android SDK", "adb"}, {"Docker", "docker"}, {"Node.js", "node"}, {"git", "git"}, {"Rust", "cargo"}};
  // Each of these counts as present when its program is found on PATH, without running it.
  for (auto [offer, program] : on_path) {
    if (shell::found(program)) found.push_back(offer);
  }
  return found;
}

About About::here(const std::optional<std::string>& name) {
  About about;
  about.name = name ? *name : computer_name();
  about.os = build_os();
  about.arch = build_arch();
  about.offers = work::offers();
  about.shell = integration::described(integration::program());
  return about;
}

}  // namespace tillerd::work
