// Terminal ids: "t", the lower-case hexadecimal of the nanoseconds since the
// Unix epoch modulo 2^40 - 1, then a decimal counter of the process.
//
// Two readings can spell one id ("t1" + "23" and "t12" + "3"), so a new id is
// taken only when no terminal holds it yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace tillerd::surfaces {

std::string terminal_id(uint64_t nanoseconds, uint64_t counter);

// The id for a clock reading, moving the counter on until `taken` says no.
std::string free_id(uint64_t nanoseconds, std::atomic<uint64_t>& counter,
                    const std::function<bool(const std::string&)>& taken);

}  // namespace tillerd::surfaces
