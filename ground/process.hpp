// Starting and waiting for child processes.
//
// Every child starts with default signal dispositions and an empty signal
// mask: the daemon ignores SIGPIPE, and an ignored signal would survive exec
// and break pipelines such as `yes | head` in every shell we start. Every
// descriptor the daemon opens is close-on-exec, so a child holds only what
// is handed to it as standard input, output and error. Children are waited
// for by their own pid, never with waitpid(-1), which would steal other
// threads' children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace tillerd::process {

struct Spawn {
  // argv[0] without a "/" is looked up on the PATH of the child's environment.
  std::vector<std::string> argv;
  // The child's whole environment; the daemon's own when absent.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> cwd;
  // Descriptors for the child's standard input, output and error; -1 is /dev/null.
  int in = -1;
  int out = -1;
  int err = -1;
  bool new_group = false;    // the child leads a process group of its own
  bool new_session = false;  // the child leads a new session (implies its own group)
  // With new_session: this descriptor (usually `in`) becomes the controlling terminal.
  int controlling_terminal = -1;
};

// Starts the child; an error when it could not be started or its program not executed.
Result<pid_t> spawn(const Spawn& launch);

// Waits for the child and returns its raw wait status.
Result<int> wait(pid_t pid);
// The status when the child has ended, without waiting; nullopt while it runs.
Result<std::optional<int>> poll(pid_t pid);

// What a finished child printed, and how it ended.
struct Output {
  std::string out;
  std::string err;
  int status = 0;          // raw wait status
  bool timed_out = false;  // the child was killed at the time limit
};

// Runs a child to its end, reading its output and errors together so that
// neither pipe can block it. Past `limit` bytes of either, the rest is read
// and dropped. At the time limit the child's process group is killed.
Result<Output> run(Spawn launch, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   size_t limit = 64 << 20);

// The full path of a program, searched on `path` (a PATH value) when it has no "/".
std::optional<std::string> find(const std::string& program, const std::string& path);

// An environment as "NAME=value" texts: the current one.
std::vector<std::string> environment();

// A close-on-exec pipe: [0] to read, [1] to write.
Result<std::pair<int, int>> pipe();

// Closes a descriptor, ignoring EINTR.
void close(int fd);

// True when a wait status says the child exited with `code`.
bool exited(int status, int code);

}  // namespace tillerd::process
