/*
 * Turns the emulator's program reports into stored statuses and picks the one a terminal shows.
 * reported() maps one report to a key and either a status or a clearing; Records::report applies
 * that to a map ordered by key; summary() ranks the entries by how urgent their state is.
 */
#include "surfaces/status.hpp"

#include "line.hpp"
#include "emulator/program_report.hpp"
#include "text.hpp"

namespace tillerd::surfaces::program {
namespace {

// Urgency for summary(): blocked 4 over error 3 over working 2 over done 1; "idle" and any other
// state rank 0, so it is chosen only when nothing ranks higher.
int weight(const std::string& state) {
  if (state == "done") return 1;
  if (state == "working") return 2;
  if (state == "error") return 3;
  if (state == "blocked") return 4;
  return 0;
}

}  // namespace

Json Status::json() const {
  Json out = Json::object();
  out["state"] = state;
  if (kind) out["kind"] = *kind;
  if (message) out["message"] = *message;
  if (app) out["app"] = *app;
  if (progress) out["progress"] = *progress;
  return out;
}

void Records::report(const std::string& key, std::optional<Status> status) {
  if (status) {
    records_[key] = std::move(*status);
    return;
  }
  if (key.empty()) {
    records_.clear();
    return;
  }
  records_.erase(key);
  // Keys beneath `key` sort right after "key/" and stay together.
  std::string below = key + "/";
  auto it = records_.lower_bound(below);
  while (it != records_.end() && it->first.starts_with(below)) it = records_.erase(it);
}

std::optional<Status> Records::summary() const {
  const std::pair<const std::string, Status>* chosen = nullptr;
  for (const auto& record : records_) {
    // Strictly greater: among equals, the first (smallest) key stays.
    if (!chosen || weight(record.second.state) > weight(chosen->second.state)) chosen = &record;
  }
  if (!chosen) return std::nullopt;
  Status status = chosen->second;
  // Worked case: a chosen key "a/b/c" without a program name tries "a/b", then "a", then "",
  // taking the first that has one; if none has one, app stays unset.
  if (!status.app) {
    std::string key = chosen->first;
    while (!key.empty()) {
      auto slash = key.rfind('/');
      key = slash == std::string::npos ? std::string() : key.substr(0, slash);
      auto it = records_.find(key);
      if (it != records_.end() && it->second.app) {
        status.app = it->second.app;
        break;
      }
    }
  }
  return status;
}

std::optional<Reported> reported(const ProgramReport& report) {
  using emulator::ProgramState;
  // A state past clear is unknown and yields nothing; clear yields the key with no status, which
  // report() takes as a removal.
  if (report.state > ProgramState::clear) return std::nullopt;
  Reported out{text::lossy(report.id), std::nullopt};
  if (report.state == ProgramState::clear) return out;
  Status status;
  status.state = emulator::name(report.state);
  // An unknown kind number has no name: no kind.
  if (auto kind = emulator::name(report.kind); !kind.empty()) status.kind = std::string(kind);
  status.message = line(report.message, 300);
  status.app = line(report.app, 60);
  if (report.progress < 128) status.progress = report.progress;
  out.status = std::move(status);
  return out;
}

}  // namespace tillerd::surfaces::program
