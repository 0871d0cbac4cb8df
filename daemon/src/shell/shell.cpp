#include "shell/shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "line.hpp"
#include "own_folder.hpp"
#include "path.hpp"
#include "process.hpp"
#include "shell/cut.hpp"
#include "shell/script.hpp"
#include "text.hpp"

namespace tillerd::shell {
namespace {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A small file's contents; the working-folder file holds one line.
std::optional<std::string> contents(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (out.size() < (1 << 20)) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::atomic<uint32_t> Shell::made_{0};

std::string Interpreter::debug() const { return fmt::format("Bash(\"{}\")", program); }

Shell::Shell() : tag_(fmt::format("run-{}-{}", ::getpid(), made_.fetch_add(1))), cwd_(path::home()) {}

std::shared_ptr<Shell> Shell::make() { return std::shared_ptr<Shell>(new Shell()); }

std::string Shell::cwd() const {
  std::lock_guard hold(cwd_lock_);
  return cwd_;
}

bool Shell::moved_to(const std::string& folder) {
  if (!is_folder(folder)) return false;
  std::lock_guard hold(cwd_lock_);
  cwd_ = folder;
  return true;
}

void Shell::follow(const std::string& cwd_file) {
  // The folder is taken as the bytes `pwd` wrote: a folder whose name is
  // not UTF-8 is still a folder, and the next command must run there.
  auto written = contents(cwd_file);
  if (!written) return;
  std::string_view folder = *written;
  while (folder.starts_with("\uFEFF")) folder.remove_prefix(3);
  // `pwd` ends its line with a line feed; a folder whose name ends in a blank
  // keeps that blank, so take the line as it is when it names a folder.
  std::string exact(folder.ends_with('\n') ? folder.substr(0, folder.size() - 1) : folder);
  if (!exact.empty() && is_folder(exact)) {
    std::lock_guard hold(cwd_lock_);
    cwd_ = exact;
    return;
  }
  moved_to(std::string(trimmed(folder, White::ascii)));
}

Result<Json> Shell::bash(const std::string& command, std::chrono::milliseconds timeout) {
  if (auto fits = runnable(command); !fits) return fits.error();
  auto started = start(command);
  if (!started) return std::move(started).error();
  auto status = wait_for_end(started->pid, timeout);
  if (!status) return std::move(status).error();
  if (*status) return ended_in_time(*started, **status);
  return to_background(command, *started, timeout);
}

Result<Shell::Started> Shell::start(const std::string& command) {
  auto own = own_folder();
  if (!own) return std::move(own).error();
  std::string run_folder = path::join(*own, tag_);
  if (auto made = path::make_folders(run_folder, 0777); !made) return std::move(made).error();

  std::lock_guard jobs(jobs_lock_);
  Started started;
  started.id = ++jobs_.last_id;
  started.log = path::join(run_folder, fmt::format("{}.log", started.id));
  started.cwd_file = path::join(run_folder, fmt::format("{}.cwd", started.id));
  int log_fd = ::open(started.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log_fd < 0) return Error::last();
  std::string folder = cwd();
  process::Spawn launch;
  launch.argv = {interpreter_.program, "-lc", script(folder, started.cwd_file, command)};
  launch.new_group = true;
  launch.out = log_fd;
  launch.err = log_fd;
  auto pid = process::spawn(launch);
  ::close(log_fd);
  if (!pid) return std::move(pid).error().context(fmt::format("couldn't start {}", interpreter_.debug()));
  started.pid = *pid;
  return started;
}

// The wait status once the command ended, nothing once `timeout` passed.
// Polls at most 10 ms apart, and sooner while the command is young (a tenth
// of its age), so a quick command is not kept waiting for long against its
// own run time. The clock is read before each probe, so a timeout of 0 sends
// every command to the background at once.
Result<std::optional<int>> Shell::wait_for_end(pid_t pid, std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    auto age = std::chrono::steady_clock::now() - start;
    if (age >= timeout) return std::optional<int>();
    auto polled = process::poll(pid);
    if (!polled) return std::move(polled).error();
    if (*polled) return std::optional<int>(**polled);
    std::this_thread::sleep_for(std::clamp<std::chrono::steady_clock::duration>(
        age / 10, std::chrono::microseconds(200), std::chrono::milliseconds(10)));
  }
}

Result<Json> Shell::ended_in_time(const Started& started, int status) {
  follow(started.cwd_file);
  auto output = read_all(started.log);
  if (!output) return std::move(output).error();
  Json answer = Json::object();
  answer["output"] = std::move(*output);
  ended(answer, status);
  ::unlink(started.log.c_str());
  ::unlink(started.cwd_file.c_str());
  return answer;
}

// The log is read with the jobs lock still held: no other call can tell the
// job's end before this answer about it is made.
Result<Json> Shell::to_background(const std::string& command, const Started& started,
                                  std::chrono::milliseconds timeout) {
  std::lock_guard jobs(jobs_lock_);
  jobs_.table[started.id] = Background{command, started.log, started.pid, std::nullopt, false};
  forget_oldest(jobs_);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  Json answer = Json::object();
  answer["background"] = started.id;
  answer["pid"] = started.pid;
  answer["log"] = text::lossy(started.log);
  answer["stop"] = fmt::format("kill -- -{}", started.pid);
  answer["note"] = fmt::format(
      "Still running after {} seconds, so it now runs in the background. Read its output from the log; the answer "
      "to a later call says when it finishes.",
      seconds);
  auto output = read_all(started.log);
  if (!output) return std::move(output).error();
  answer["output"] = std::move(*output);
  return answer;
}

std::vector<std::string> Shell::finished() {
  std::lock_guard hold(jobs_lock_);
  std::vector<std::string> notes;
  for (auto& [id, job] : jobs_.table) {
    if (job.told) continue;
    auto status = job.probe();
    if (!status || !*status) continue;
    job.told = true;
    notes.push_back(note(id, job, **status));
  }
  return notes;
}

}  // namespace tillerd::shell
