// Finding the processes a test started indirectly (a terminal's shell and
// what it runs) by an entry of their environment, through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace support {

// The living processes (zombies do not count) whose environment holds
// `entry` ("NAME=value") exactly.
std::vector<pid_t> living_with(const std::string& entry);

// Waits until no living process has `entry` in its environment.
bool wait_none_with(const std::string& entry, std::chrono::milliseconds limit);

}  // namespace support
