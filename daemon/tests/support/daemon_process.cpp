/*
 * Starts a child with its standard output and error on pipes, and optionally its standard input on
 * a socket pair. For the child's lifetime, two reader threads append each stream to a string and a
 * waiter thread records the exit code. All three publish under lock_ and wake changed_, so every
 * wait_* call is a condition-variable wait over the collected text or the exit code. The
 * destructor closes input, kills the child if no exit was recorded, joins the waiter, and only
 * then stops and joins the readers.
 */
#include "daemon_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "process.hpp"

extern char** environ;

namespace support {

// Copies environ, leaving out every entry whose name equals any key in changes. It then appends
// each key that has a value as "key=value". For {{"HOME","/t"},{"LANG",nullopt}}, the old HOME and
// LANG are both dropped and only HOME=/t is added.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& [key, value] : changes) changed = changed || key == name;
    if (!changed) env.push_back(entry);
  }
  for (const auto& [key, value] : changes) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

DaemonProcess::DaemonProcess(std::vector<std::string> arguments, const EnvChanges& env, std::string program,
                             bool typed) {
  auto out = tillerd::process::pipe();
  auto err = tillerd::process::pipe();
  if (!out || !err) throw std::runtime_error("couldn't make pipes");
  // A socket pair rather than a pipe, so that typing to a process that has
  // gone is an error (MSG_NOSIGNAL) and not a SIGPIPE for the test.
  std::optional<std::pair<int, int>> in;
  if (typed) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("couldn't make a socket pair");
    in = std::pair(pair[0], pair[1]);
  }
  tillerd::process::Spawn launch;
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  launch.env = environment_with(env);
  launch.out = out->second;
  launch.err = err->second;
  if (in) launch.in = in->first;
  auto started = tillerd::process::spawn(launch);
  // The parent closes its copies of the write ends right after spawning, so each reader meets end
  // of file once the child and whatever inherited them close theirs.
  tillerd::process::close(out->second);
  tillerd::process::close(err->second);
  if (in) {
    tillerd::process::close(in->first);
    input_ = in->second;
  }
  if (!started) {
    // On a failed start, every descriptor still held is closed before throwing, because a
    // constructor that throws gets no destructor.
    end_input();
    tillerd::process::close(out->first);
    tillerd::process::close(err->first);
    throw std::runtime_error("couldn't start " + program + ": " + started.error().short_form());
  }
  pid_ = *started;
  out_reader_ = std::thread([this, fd = out->first] { read(fd, &out_); });
  err_reader_ = std::thread([this, fd = err->first] { read(fd, &err_); });
  waiter_ = std::thread([this] {
    auto status = tillerd::process::wait(pid_);
    int code = -1;
    // A failed wait leaves -1, and a signal gives 128 plus its number, so SIGKILL gives 137.
    if (status) code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    {
      std::lock_guard hold(lock_);
      exit_ = code;
    }
    changed_.notify_all();
  });
}

// Reads until the end of the pipe, or until told to stop: a child of the
// daemon may hold the pipe open after the daemon has gone.
void DaemonProcess::read(int fd, std::string* sink) {
  char buffer[65536];
  while (true) {
    {
      std::lock_guard hold(lock_);
      if (stop_) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll timeout bounds how long a reader takes to notice stop_ when the pipe stays
    // open but silent.
    int ready = ::poll(&p, 1, 100);
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    {
      std::lock_guard hold(lock_);
      sink->append(buffer, static_cast<size_t>(n));
    }
    changed_.notify_all();
  }
  ::close(fd);
  {
    std::lock_guard hold(lock_);
    --pipes_open_;
  }
  changed_.notify_all();
}

DaemonProcess::~DaemonProcess() {
  end_input();
  bool ended;
  {
    std::lock_guard hold(lock_);
    ended = exit_.has_value();
  }
  // The child is killed only when the waiter has not yet recorded an exit. The waiter records only
  // after the child has been reaped.
  if (!ended) ::kill(pid_, SIGKILL);
  waiter_.join();
  {
    std::lock_guard hold(lock_);
    // stop_ is set only after the waiter has joined. The readers therefore keep collecting until
    // the child is gone, then stop even if a descendant still holds the pipes.
    stop_ = true;
  }
  out_reader_.join();
  err_reader_.join();
}

std::string DaemonProcess::out() const {
  std::lock_guard hold(lock_);
  return out_;
}

std::string DaemonProcess::err() const {
  std::lock_guard hold(lock_);
  return err_;
}

std::vector<std::string> DaemonProcess::out_lines() const {
  std::string text = out();
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last line feed is an unfinished line and is left out, so "a\nb\nc" gives {"a",
  // "b"}.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool DaemonProcess::wait_until(const std::function<bool(const std::string&, const std::string&)>& ready,
                               milliseconds timeout) const {
  std::unique_lock hold(lock_);
  // The predicate runs under lock_ on the live strings each time a reader or the waiter notifies;
  // false means the timeout passed first.
  return changed_.wait_for(hold, timeout, [&] { return ready(out_, err_); });
}

bool DaemonProcess::wait_out(const std::string& text, milliseconds timeout) const {
  return wait_until([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                    timeout);
}

bool DaemonProcess::wait_err(const std::string& text, milliseconds timeout) const {
  return wait_until([&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
                    timeout);
}

std::optional<int> DaemonProcess::wait_exit(milliseconds timeout) const {
  std::unique_lock hold(lock_);
  changed_.wait_for(hold, timeout, [&] { return exit_.has_value(); });
  // What the process wrote just before it ended may still be in the pipes:
  // give the readers a moment to reach the end (a child that keeps the pipes
  // open only costs that moment).
  if (exit_) changed_.wait_for(hold, std::chrono::seconds(2), [&] { return pipes_open_ == 0; });
  return exit_;
}

void DaemonProcess::signal(int number) const { ::kill(pid_, number); }

void DaemonProcess::type(const std::string& line) {
  if (input_ < 0) throw std::logic_error("this process takes no typed input");
  std::string text = line + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::send(input_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    // A partial send continues from the byte where it stopped, and an interrupted send is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("couldn't type " + line);
    done += static_cast<size_t>(n);
  }
}

void DaemonProcess::end_input() {
  // Setting input_ to -1 makes a second call do nothing and makes type() refuse further lines.
  if (input_ >= 0) tillerd::process::close(input_);
  input_ = -1;
}

}  // namespace support
