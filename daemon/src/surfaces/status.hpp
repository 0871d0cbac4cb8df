// Program statuses of a terminal: the status one program reports, and the
// table of them by reporting program, from which the terminal shows the most
// urgent one.
//
// Keys name reporting programs as paths ("a", "a/b"); the table is ordered by
// the keys' bytes so that ties go to the smallest key, and a key's ancestors
// can lend it a program name.
//
// They live in a namespace of their own, so that `Status` here does not hide
// the ground's `Status` (a result without a value) from the rest of the
// terminals module.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "emulator/program_report.hpp"
#include "json.hpp"

namespace tillerd::surfaces::program {

using emulator::ProgramReport;

struct Status {
  std::string state;  // "idle", "working", "done", "blocked" or "error"
  std::optional<std::string> kind;
  std::optional<std::string> message;
  std::optional<std::string> app;
  std::optional<uint8_t> progress;

  bool operator==(const Status&) const = default;

  // {"state", and "kind", "message", "app", "progress" only when set}.
  Json json() const;
};

class Records {
 public:
  // Stores the status under the key; without one, removes the key and every
  // key beneath it ("a" removes "a/b"), or everything for the empty key.
  void report(const std::string& key, std::optional<Status> status);

  // The status the terminal shows: the most urgent, ties to the smallest
  // key, with a program name borrowed from the nearest ancestor that has one.
  std::optional<Status> summary() const;

  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }

 private:
  std::map<std::string, Status> records_;
};

// What one report means for the records: nothing (an unknown state), or the
// key and the status to store (none to clear).
struct Reported {
  std::string key;
  std::optional<Status> status;
};
std::optional<Reported> reported(const ProgramReport& report);

}  // namespace tillerd::surfaces::program
