// Starting the real tillerd linked to a stand-in service, for the
// benchmarks that measure through it (built with TILLERD_BINARY defined),
// and watching its processes' memory.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process.hpp"
#include "service.hpp"

namespace bench {

// `tillerd link` (the one built with the benchmarks unless `tillerd` names
// another) against `service`, with `folder` as its home, temporary folder
// and configuration place, logging warnings only to our standard error;
// `extra` "NAME=value" entries replace or add to its environment.
inline tillerd::Result<pid_t> start_tillerd(standin::Service& service, const std::string& folder,
                                           const std::vector<std::string>& extra = {},
                                           const std::string& tillerd = TILLERD_BINARY) {
  auto env = tillerd::process::environment();
  std::vector<std::string> ours = {"HOME=" + folder, "TMPDIR=" + folder, "TILLERD_CONFIG=" + folder + "/computer.json",
                                   "TILLERD_LOG=warn"};
  ours.insert(ours.end(), extra.begin(), extra.end());
  // A name given twice would leave the program to pick one: ours replace.
  for (const auto& entry : ours) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  tillerd::process::Spawn launch;
  launch.argv = {tillerd, "link", "--server", service.url(), "--code", service.options().code, "--name", "bench"};
  launch.env = env;
  launch.err = 2;
  return tillerd::process::spawn(launch);
}

// One field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when unreadable.
inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The holder process started for this folder, if any: `tillerd hold <socket in folder>`.
inline pid_t holder_in(const std::string& folder) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream file(fmt::format("/proc/{}/cmdline", pid));
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" hold ") != std::string::npos && cmdline.find(folder) != std::string::npos) found = pid;
  }
  ::closedir(proc);
  return found;
}

// A tillerd linked to a stand-in service of its own, in a fresh folder
// under /tmp, its terminals running bash; connected once made (it throws
// when it cannot be). Going, it ends tillerd and its holder, then removes
// the folder.
class LinkedTillerd {
 public:
  explicit LinkedTillerd(const std::string& tillerd = TILLERD_BINARY) {
    char name[] = "/tmp/tiller-bench-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("couldn't make a folder");
    folder_ = name;
    service_ = std::make_unique<standin::Service>(standin::Options{});
    auto pid = start_tillerd(*service_, folder_, {"SHELL=/bin/bash"}, tillerd);
    if (!pid) {
      std::filesystem::remove_all(folder_);
      throw std::runtime_error("couldn't start tillerd: " + pid.error().short_form());
    }
    pid_ = *pid;
    connection_ = service_->next_connection(std::chrono::seconds(60));
    if (!connection_ || !connection_->next_text(std::chrono::seconds(60))) {
      end();
      throw std::runtime_error("tillerd did not connect");
    }
  }
  ~LinkedTillerd() { end(); }
  LinkedTillerd(const LinkedTillerd&) = delete;
  LinkedTillerd& operator=(const LinkedTillerd&) = delete;

  pid_t pid() const { return pid_; }
  pid_t holder() const { return holder_in(folder_); }
  const std::string& folder() const { return folder_; }
  const std::shared_ptr<standin::Connection>& connection() const { return connection_; }

 private:
  void end() {
    ::kill(pid_, SIGTERM);
    (void)tillerd::process::wait(pid_);
    if (pid_t holder = holder_in(folder_); holder > 0) {
      ::kill(holder, SIGTERM);
      // It is not our child: wait for it to go before its folder is removed.
      for (int i = 0; i < 100 && ::kill(holder, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    connection_.reset();
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string folder_;
  std::unique_ptr<standin::Service> service_;
  pid_t pid_ = -1;
  std::shared_ptr<standin::Connection> connection_;
};

}  // namespace bench
