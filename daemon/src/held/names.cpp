// The holder's socket and log are named by a hash of the configuration
// file's path, so every daemon of one configuration finds the same holder.
#include <cstdint>

#include <fmt/format.h>

#include "held/held.hpp"

namespace tillerd::held {
namespace {

uint64_t fnv1a(const std::string& key) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : key) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::string socket_name(const std::string& key) { return fmt::format("h{:016x}.sock", fnv1a(key)); }

std::string log_name(const std::string& key) { return fmt::format("h{:016x}.log", fnv1a(key)); }

std::string lock_name(const std::string& key) { return fmt::format("h{:016x}.lock", fnv1a(key)); }

}  // namespace tillerd::held
