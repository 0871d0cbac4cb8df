#include "sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

// Through syscall(): the C library's own header for these lacks C linkage
// in the Debian 12 release (glibc 2.36), so C++ cannot link against it.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfd_send_signal(int fd, int signal) { ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0); }

// Characters that may stand on either side of a named path.
bool separates(char c) {
  return c == '\0' || c == '=' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'';
}

// True when `text` holds `folder` as a whole path or the start of one,
// standing apart from what is around it: at the start or after a separator,
// and followed by the end, "/" or a separator. "/tmp/a" is named in
// "TMPDIR=/tmp/a/t", not in "/tmp/ab", "/tmp/a.old" or "/x/tmp/a".
bool names(std::string_view text, std::string_view folder) {
  if (folder.empty()) return false;
  for (auto at = text.find(folder); at != std::string_view::npos; at = text.find(folder, at + 1)) {
    bool starts = at == 0 || separates(text[at - 1]);
    size_t after = at + folder.size();
    bool ends = after == text.size() || text[after] == '/' || separates(text[after]);
    if (starts && ends) return true;
  }
  return false;
}

// The whole of a /proc file, or what could be read of it: a process that
// ends while it is read makes the read fail (ESRCH), which is no error here.
std::string slurp(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  return out;
}

// The "Uid:" line of /proc/<pid>/status holds the real, effective, saved and
// file-system ids; the first two must be ours.
bool ours(const std::string& proc) {
  std::istringstream status(slurp(proc + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    unsigned long real = 0, effective = 0;
    if (std::sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) != 2) return false;
    return real == ::getuid() && effective == ::geteuid();
  }
  return false;
}

// The state letter and the parent of a process, from /proc/<pid>/stat (the
// name in parentheses may hold anything, so read after its last ")").
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = '?';
  int parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return std::pair{state, static_cast<pid_t>(parent)};
}

// This process and those it runs under (the shell that started it, its
// terminal, ...), which are never ended, whatever they name.
std::set<pid_t> spared() {
  std::set<pid_t> out;
  for (pid_t pid = ::getpid(); pid > 1 && out.insert(pid).second;) {
    auto read = state_and_parent(pid);
    if (!read) break;
    pid = read->second;
  }
  return out;
}

// True when an environment ("NAME=value" entries, each ended by a NUL)
// holds a variable of that name.
bool holds(std::string_view environment, std::string_view name) {
  for (size_t at = 0; at < environment.size();) {
    size_t end = std::min(environment.find('\0', at), environment.size());
    std::string_view entry = environment.substr(at, end - at);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    at = end + 1;
  }
  return false;
}

// GIO marks what it starts from a desktop entry (a page opened in the
// person's browser, an app opened on the desktop) with these, and what
// that starts inherits them. Such a process is the person's: it names the
// folder only because the helper that asked for it had the folder as its
// TMPDIR, and ending it would close the person's browser with its tabs.
bool launched_from_desktop_entry(std::string_view environment) {
  return holds(environment, "GIO_LAUNCHED_DESKTOP_FILE") || holds(environment, "GIO_LAUNCHED_DESKTOP_FILE_PID");
}

// True for a process of the try-out: ours, running, naming the folder, and
// not started for the person from a desktop entry.
bool the_try_outs(pid_t pid, const std::vector<std::string>& forms) {
  std::string proc = "/proc/" + std::to_string(pid);
  if (!ours(proc)) return false;
  auto state = state_and_parent(pid);
  if (!state || state->first == 'Z' || state->first == 'X') return false;  // a zombie runs nothing
  std::string cmdline = slurp(proc + "/cmdline");
  std::string environ = slurp(proc + "/environ");
  if (launched_from_desktop_entry(environ)) return false;
  std::error_code failed;
  std::string cwd = std::filesystem::read_symlink(proc + "/cwd", failed).string();
  for (const auto& folder : forms) {
    if (names(cmdline, folder) || names(environ, folder) || names(cwd, folder)) return true;
  }
  return false;
}

// A process found, held by a pidfd so that a signal can never reach another
// process that took its number after it ended.
struct Found {
  pid_t pid;
  int fd;
};

std::vector<Found> find(const std::vector<std::string>& forms, const std::set<pid_t>& spare) {
  std::vector<Found> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || number <= 0) continue;
    auto pid = static_cast<pid_t>(number);
    if (spare.contains(pid) || !the_try_outs(pid, forms)) continue;
    int fd = pidfd_open(pid);
    if (fd < 0) continue;  // ended meanwhile
    // Asked again now that the number is held: it may have gone, and the
    // number gone to another process, between the look and the pidfd.
    if (the_try_outs(pid, forms)) {
      out.push_back({pid, fd});
    } else {
      ::close(fd);
    }
  }
  ::closedir(proc);
  return out;
}

// Waits until every process in `found` has ended or `until` has come; a
// pidfd becomes readable when its process ends.
void wait_ended(std::vector<Found>& found, Clock::time_point until) {
  std::vector<pollfd> fds;
  for (auto& f : found) fds.push_back({f.fd, POLLIN, 0});
  size_t left = fds.size();
  while (left > 0) {
    auto now = Clock::now();
    if (now >= until) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) <= 0) continue;
    left = 0;
    for (auto& p : fds) {
      if (p.revents) p.fd = -1;  // ended: poll skips it from now on
      if (p.fd >= 0) ++left;
    }
  }
}

bool ended(const Found& f) {
  pollfd p{f.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

std::vector<pid_t> end_processes_naming(const std::string& folder, std::chrono::milliseconds grace,
                                        std::chrono::milliseconds limit) {
  // The folder as given and as the system resolves it (a working folder is
  // always shown resolved; TMPDIR may hold a link).
  std::vector<std::string> forms{folder};
  std::error_code failed;
  auto resolved = std::filesystem::weakly_canonical(folder, failed).string();
  if (!failed && resolved != folder) forms.push_back(resolved);
  auto spare = spared();
  auto until = Clock::now() + limit;
  std::vector<pid_t> left;
  bool none_before = false;
  while (true) {
    auto found = find(forms, spare);
    left.clear();
    for (auto& f : found) left.push_back(f.pid);
    // A process in the middle of its exec shows no command line and no
    // environment for a moment: done only when a second look, a little
    // later, finds none either.
    if (found.empty() && !none_before && Clock::now() < until) {
      none_before = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (found.empty() || Clock::now() >= until) {
      for (auto& f : found) ::close(f.fd);
      return left;
    }
    none_before = false;
    for (auto& f : found) pidfd_send_signal(f.fd, SIGTERM);
    wait_ended(found, std::min(until, Clock::now() + grace));
    // A shell waits for its foreground job and ignores SIGTERM when
    // interactive: what is still there now is killed.
    for (auto& f : found) {
      if (!ended(f)) pidfd_send_signal(f.fd, SIGKILL);
    }
    wait_ended(found, until);
    for (auto& f : found) ::close(f.fd);
  }
}

}  // namespace standin
