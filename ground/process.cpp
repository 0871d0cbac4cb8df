/*
 * Starts child programs with fork and execve and waits for them by pid. spawn() builds argv and
 * envp before forking, so the child only runs become(). That resets signals, sets up the session
 * or group, installs the three standard descriptors and execs; an exec failure travels back as an
 * errno over a close-on-exec pipe. run() adds two output pipes and a poll loop that gathers both
 * streams up to a size limit and kills the process group at a deadline; it finally reaps the child
 * with wait().
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tillerd::process {

void close(int fd) {
  if (fd >= 0) ::close(fd);
}

bool exited(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

Result<std::pair<int, int>> pipe() {
  int fds[2];
  // pipe2 sets close-on-exec on both ends at creation, so a child forked by another thread in
  // between cannot inherit them.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last();
  return std::pair{fds[0], fds[1]};
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> find(const std::string& program, const std::string& path) {
  if (program.empty()) return std::nullopt;
  // A name with a slash is used as given, without checking that it exists.
  if (program.find('/') != std::string::npos) return program;
  size_t start = 0;
  // The <= lets a trailing colon, or an empty PATH, yield a last empty entry that means the
  // current folder: "/bin:" searches /bin, then ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + program;
    struct stat st {};
    // Only regular files that access() finds executable for the real user match.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// The PATH of the environment the child will get; without one the search uses "/usr/bin:/bin".
std::string path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return "/usr/bin:/bin";
}

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void become(const Spawn& launch, const char* file, char* const* argv, char* const* envp,
                         int devnull, int report) {
  // The errno reaches the parent through the report pipe; _exit then ends the child with 127
  // without running exit handlers.
  auto fail = [&](int err) {
    (void)!::write(report, &err, sizeof err);
    _exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  // Each catchable signal goes back to its default disposition, undoing handlers and ignores kept
  // across fork.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and reserved ones
  }
  // The mask inherited from the forking thread is cleared as well.
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(errno);

  if (launch.new_session) {
    if (::setsid() < 0) fail(errno);
    // TIOCSCTTY needs a session leader, hence it comes after setsid.
    if (launch.controlling_terminal >= 0 && ::ioctl(launch.controlling_terminal, TIOCSCTTY, 0) != 0) fail(errno);
  } else if (launch.new_group) {
    if (::setpgid(0, 0) != 0) fail(errno);
  }

  int targets[3] = {launch.in, launch.out, launch.err};
  // Move the sources above 2 first, so one dup2 cannot overwrite another's source.
  for (int i = 0; i < 3; ++i) {
    int fd = targets[i] < 0 ? devnull : targets[i];
    if (fd <= 2) {
      // Example: with in = 1 and out = 0, a first dup2(1, 0) would overwrite out's source. Copying
      // each source to 3 or above first avoids that, and the copies are close-on-exec.
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) fail(errno);
      fd = moved;
    }
    targets[i] = fd;
  }
  for (int i = 0; i < 3; ++i) {
    // dup2 leaves the new descriptor without close-on-exec, so these three reach the program.
    if (::dup2(targets[i], i) < 0) fail(errno);
  }
  if (launch.cwd && ::chdir(launch.cwd->c_str()) != 0) fail(errno);
  ::execve(file, argv, envp);
  fail(errno);
  _exit(127);
}

}  // namespace

Result<pid_t> spawn(const Spawn& launch) {
  if (launch.argv.empty()) return Error("no program to run");
  // The environment is copied and argv and envp built before fork, so the child allocates nothing.
  std::vector<std::string> env = launch.env ? *launch.env : environment();
  auto file = find(launch.argv.front(), path_of(env));
  // A program not found on PATH is reported as ENOENT without forking.
  if (!file) return Error::system(ENOENT);

  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Error::last();
  auto report = pipe();
  if (!report) {
    close(devnull);
    return std::move(report).error();
  }
  auto [report_read, report_write] = *report;

  pid_t pid = ::fork();
  if (pid == 0) become(launch, file->c_str(), argv.data(), envp.data(), devnull, report_write);
  // errno is saved before the closes below can change it.
  int fork_errno = errno;
  close(devnull);
  // The parent's write end must close, or the read below would never see end of file after a
  // successful exec.
  close(report_write);
  if (pid < 0) {
    close(report_read);
    return Error::system(fork_errno);
  }
  // The report pipe closes on exec; anything read from it is the reason exec failed.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(report_read);
  // A whole errno means exec failed, and the child is reaped so it does not linger as a zombie;
  // end of file means exec succeeded.
  if (n == sizeof child_errno) {
    (void)wait(pid);
    return Error::system(child_errno);
  }
  return pid;
}

Result<int> wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::last();
  }
  return status;
}

Result<std::optional<int>> poll(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::last();
  // With WNOHANG, 0 means the child is still running.
  if (r == 0) return std::optional<int>{};
  return std::optional<int>{status};
}

Result<Output> run(Spawn launch, std::optional<std::chrono::milliseconds> timeout, size_t limit) {
  auto out_pipe = pipe();
  if (!out_pipe) return std::move(out_pipe).error();
  auto err_pipe = pipe();
  if (!err_pipe) {
    close(out_pipe->first);
    close(out_pipe->second);
    return std::move(err_pipe).error();
  }
  launch.out = out_pipe->second;
  launch.err = err_pipe->second;
  if (timeout && !launch.new_session) launch.new_group = true;  // so the whole group can be killed
  auto pid = spawn(launch);
  // The parent drops its write ends, so end of file arrives once the child and everything that
  // shares the pipes have closed theirs.
  close(out_pipe->second);
  close(err_pipe->second);
  if (!pid) {
    close(out_pipe->first);
    close(err_pipe->first);
    return std::move(pid).error();
  }

  Output result;
  pollfd fds[2] = {{out_pipe->first, POLLIN, 0}, {err_pipe->first, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Pipes still open; the loop ends when both have reached end of file.
  int open = 2;
  // A plain time rather than an optional one: GCC cannot see that an empty
  // optional is never read here, and warns (-Wmaybe-uninitialized).
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  char buffer[65536];
  while (open > 0) {
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        ::kill(-*pid, SIGKILL);
        break;
      }
      // The time left, capped at 2^30 ms so it fits poll's int timeout.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int r = ::poll(fds, 2, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure ends reading; the child is still waited for.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 is end of file, and a read error likewise retires that pipe.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      // Past the limit, reads go on but append nothing, so the child never blocks on a full pipe.
      size_t room = limit > sinks[i]->size() ? limit - sinks[i]->size() : 0;
      sinks[i]->append(buffer, std::min(room, static_cast<size_t>(n)));
    }
  }
  for (auto& fd : fds) close(fd.fd);
  // Reaps the child, whether killed at the deadline or exiting on its own, possibly after both
  // pipes have closed.
  auto status = wait(*pid);
  if (!status) return std::move(status).error();
  result.status = *status;
  return result;
}

}  // namespace tillerd::process
