/*
 * Finds live processes by one exact environment entry by scanning /proc, and waits for them or
 * kills them by rechecking every 20 ms until a deadline. read_proc and the state letter in
 * /proc/<pid>/stat underlie each check, and zombie or dead processes are left out of every scan.
 */
#include "processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <thread>

namespace support {

std::string read_proc(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An unreadable file gives an empty string. Callers read that as no environment, or as a dead
  // process.
  if (fd < 0) return out;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  return out;
}

namespace {

// The state letter of /proc/<pid>/stat, after the parenthesised name.
char state_of(pid_t pid) {
  std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // A stat that can't be parsed reads as 'X', so the process counts as dead.
  return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
}

}  // namespace

std::vector<pid_t> living_with(const std::string& entry) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* item = ::readdir(proc)) {
    std::string name = item->d_name;
    // Only numeric names under /proc are processes.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    std::string environment = read_proc("/proc/" + name + "/environ");
    size_t at = 0;
    bool holds = false;
    while (at < environment.size() && !holds) {
      size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      // Entries are NUL-separated and must equal entry as a whole, so "TMPDIR=/t" does not match
      // "TMPDIR=/t/x".
      holds = environment.compare(at, end - at, entry) == 0;
      at = end + 1;
    }
    char state = state_of(pid);
    if (holds && state != 'Z' && state != 'X') out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

bool wait_some_with(const std::string& entry, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (living_with(entry).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool wait_none_with(const std::string& entry, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!living_with(entry).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool end_all_with(const std::string& entry, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (auto left = living_with(entry); !left.empty(); left = living_with(entry)) {
    if (std::chrono::steady_clock::now() > end) return false;
    for (pid_t pid : left) {
      // The test process itself is never killed, even when it carries the entry. Kills repeat each
      // round until a scan comes back empty, or the limit passes and false is returned.
      if (pid != ::getpid()) ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace support
