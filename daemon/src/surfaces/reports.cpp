/*
 * Collects a terminal's title and program status reports, and sets one change flag that a reader
 * consumes.
 */
#include "surfaces/reports.hpp"

#include "line.hpp"
#include "emulator/program_report.hpp"

namespace tillerd::surfaces {

void Reports::title_set(std::string_view raw) {
  // The title is cut by line() to 200; when that gives nothing, it becomes empty.
  std::string cut = line(raw, 200).value_or(std::string());
  // Setting the same title again leaves changed alone.
  if (cut != title) {
    title = std::move(cut);
    changed = true;
  }
}

void Reports::status_reported(const emulator::ProgramReport& report) {
  auto what = program::reported(report);
  // A report that program::reported rejects marks no change.
  if (!what) return;
  records.report(what->key, std::move(what->status));
  changed = true;
}

bool Reports::take_changed() {
  // Reads the flag and clears it in one step.
  bool was = changed;
  changed = false;
  return was;
}

}  // namespace tillerd::surfaces
