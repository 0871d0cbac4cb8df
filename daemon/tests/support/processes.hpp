// Finding the processes a test started indirectly (a terminal's shell and
// what it runs) by an entry of their environment, through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace support {

// The whole of a /proc file, or what could be read of it: empty when it
// cannot be opened, and what came before the error when the process went
// while it was read (a read then fails with ESRCH, which the standard
// streams turn into an exception).
std::string read_proc(const std::string& path);

// The living processes (zombies do not count) whose environment holds
// `entry` ("NAME=value") exactly.
std::vector<pid_t> living_with(const std::string& entry);

// Waits until some living process has `entry` in its environment (a process
// in the middle of its exec shows none for a moment).
bool wait_some_with(const std::string& entry, std::chrono::milliseconds limit);
// Waits until no living process has `entry` in its environment.
bool wait_none_with(const std::string& entry, std::chrono::milliseconds limit);

// Kills (SIGKILL) every living process with `entry` in its environment, and
// those they start meanwhile, until none is left or `limit` has passed;
// answers whether none is left.
bool end_all_with(const std::string& entry, std::chrono::milliseconds limit);

}  // namespace support
