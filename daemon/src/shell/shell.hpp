// The hidden shell: one-off commands for tool calls that name no terminal
// owner. Each command runs as a fresh `bash -lc` in a process group of its
// own, with its output going to a log in the shell's run folder. The shell
// keeps a working folder that follows the commands' `cd`, and commands still
// running at their timeout become background jobs whose ends are told once.
//
// Threads: any tool call's thread may use the one Shell at the same time.
// Two locks: `jobs_lock_` guards the job table, `cwd_lock_` the working
// folder. The order is jobs, then working folder; nothing takes them the
// other way round. Waiting for a command holds neither.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "shell/jobs.hpp"

namespace tillerd::shell {

// The program that runs the scripts and how it takes them.
struct Interpreter {
  std::string program = "bash";  // run as: program -lc script
  // "Bash(\"bash\")", as failures name it.
  std::string debug() const;
};

class Shell {
 public:
  // A shell named "run-<pid>-<n>", n counting the shells this process made;
  // its working folder starts at the home folder.
  static std::shared_ptr<Shell> make();

  const std::string& tag() const { return tag_; }

  // A copy of the working folder.
  std::string cwd() const;
  // Makes `folder` the working folder when it is an existing directory;
  // answers whether it did.
  bool moved_to(const std::string& folder);

  // Runs a command, waiting up to `timeout`. Gives {output, exit_code|signal}
  // when it ended in time, else the background job's description.
  Result<Json> bash(const std::string& command, std::chrono::milliseconds timeout);

  // Notes for the background jobs that ended since they were last looked at;
  // each job's end is told once.
  std::vector<std::string> finished();

 private:
  Shell();
  // A command just started as job `id`, and the files it writes.
  struct Started {
    uint32_t id = 0;
    pid_t pid = 0;
    std::string log;
    std::string cwd_file;
  };
  Result<Started> start(const std::string& command);
  static Result<std::optional<int>> wait_for_end(pid_t pid, std::chrono::milliseconds timeout);
  // The answer for a command that ended within its timeout.
  Result<Json> ended_in_time(const Started& started, int status);
  // Keeps the command as a background job and answers its description.
  Result<Json> to_background(const std::string& command, const Started& started, std::chrono::milliseconds timeout);
  // Adopts the folder a finished command wrote to its working-folder file.
  void follow(const std::string& cwd_file);

  static std::atomic<uint32_t> made_;  // shells made by this process

  std::string tag_;
  Interpreter interpreter_;
  mutable std::mutex cwd_lock_;
  std::string cwd_;
  std::mutex jobs_lock_;
  Jobs jobs_;
};

}  // namespace tillerd::shell
