// A real `tillerd` process for end-to-end tests: started with given
// arguments and environment, its standard output and error collected as they
// come, so a test can wait for a line, read everything, and wait for the exit.
// With `typed`, its standard input is a pipe that the test writes lines to
// and closes, as a person types and presses Ctrl-D. The process is killed
// (SIGKILL, by its pid) when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace support {

using std::chrono::milliseconds;

// Environment changes: a value sets the variable, nothing removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The current environment with `changes` applied.
std::vector<std::string> environment_with(const EnvChanges& changes);

class DaemonProcess {
 public:
  // Starts `program` (the built tillerd unless given) with `arguments`.
  DaemonProcess(std::vector<std::string> arguments, const EnvChanges& env, std::string program = TILLERD_BINARY,
                bool typed = false);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Complete lines of standard output so far.
  std::vector<std::string> out_lines() const;

  // Waits until standard output (or error) holds `text`.
  bool wait_out(const std::string& text, milliseconds timeout) const;
  bool wait_err(const std::string& text, milliseconds timeout) const;
  // Waits until the collected output and error satisfy `ready`.
  bool wait_until(const std::function<bool(const std::string& out, const std::string& err)>& ready,
                  milliseconds timeout) const;
  // The exit code (128 + signal for a signal) once the process has ended.
  std::optional<int> wait_exit(milliseconds timeout) const;

  void signal(int number) const;

  // With `typed`: writes the line and a line feed to its standard input;
  // end_input() closes it.
  void type(const std::string& line);
  void end_input();

 private:
  void read(int fd, std::string* sink);

  pid_t pid_ = -1;
  int input_ = -1;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::string out_, err_;
  std::optional<int> exit_;
  bool stop_ = false;
  int pipes_open_ = 2;  // output and error, until their reader meets the end
  std::thread out_reader_, err_reader_, waiter_;
};

}  // namespace support
