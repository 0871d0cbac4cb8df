// Program statuses of a terminal: the reported texts, the table of statuses
// by program, and which one the terminal shows.
#include <gtest/gtest.h>

#include "line.hpp"
#include "emulator/program_report.hpp"
#include "surfaces/reports.hpp"
#include "surfaces/status.hpp"

namespace tillerd::surfaces {
namespace {

using emulator::ProgramKind;
using emulator::ProgramReport;
using emulator::ProgramState;
using program::Records;
using program::Status;

Status status(std::string state, std::optional<std::string> app = std::nullopt) {
  Status s;
  s.state = std::move(state);
  s.app = std::move(app);
  return s;
}

// Returns the first line, trimmed and cut to the limit. An empty or blank text, or one whose first
// line is empty, yields nullopt, and an invalid byte becomes U+FFFD.
TEST(Line, KeepsTheFirstTrimmedLineUpToItsLimit) {
  EXPECT_EQ(line("  build\r\nsecond line", 200), "build");
  EXPECT_EQ(line(std::string(300, 'x'), 200), std::string(200, 'x'));
  EXPECT_EQ(line("", 200), std::nullopt);
  EXPECT_EQ(line(" \t\r\n", 200), std::nullopt);
  EXPECT_EQ(line("\nsecond", 200), std::nullopt);
  EXPECT_EQ(line("a\xFF", 200), "a\xEF\xBF\xBD");
  // Characters, not bytes; a cut text may end in a blank.
  EXPECT_EQ(line("ééé", 2), "éé");
  EXPECT_EQ(line("ab cd", 3), "ab ");
  // Unicode white space is trimmed too.
  EXPECT_EQ(line("\u3000x\u00a0", 10), "x");
}

TEST(Status, JsonHasOnlyWhatIsSet) {
  Status s = status("blocked");
  // Unset optional fields are left out, and the dump lists the keys in alphabetical order.
  EXPECT_EQ(s.json().dump(), R"({"state":"blocked"})");
  s.kind = "question";
  s.message = "Proceed?";
  s.app = "Tool";
  s.progress = 40;
  EXPECT_EQ(s.json().dump(), R"({"app":"Tool","kind":"question","message":"Proceed?","progress":40,"state":"blocked"})");
}

TEST(Records, TheMostUrgentWinsAndTiesGoToTheSmallestKey) {
  Records records;
  EXPECT_EQ(records.summary(), std::nullopt);
  records.report("a", status("working"));
  records.report("b", status("blocked", "B"));
  EXPECT_EQ(records.summary(), status("blocked", "B"));

  Records errors;
  errors.report("b", status("error", "B"));
  errors.report("a", status("error", "A"));
  // Between two errors the smallest key, "a", wins even though it was reported later.
  EXPECT_EQ(errors.summary()->app, "A");

  Records idle;
  idle.report("z", status("idle", "Z"));
  idle.report("y", status("idle", "Y"));
  EXPECT_EQ(idle.summary(), status("idle", "Y"));

  Records order;  // done < working < error < blocked; idle below all
  order.report("1", status("idle"));
  order.report("2", status("done"));
  EXPECT_EQ(order.summary()->state, "done");
  order.report("3", status("working"));
  EXPECT_EQ(order.summary()->state, "working");
  order.report("4", status("error"));
  EXPECT_EQ(order.summary()->state, "error");
  order.report("5", status("blocked"));
  EXPECT_EQ(order.summary()->state, "blocked");
}

// The key "" is an ancestor of every key, and "a" is an ancestor of "a/b" but not of "ab", so only
// a prefix ending at '/' counts.
TEST(Records, AnAppIsBorrowedFromTheNearestAncestor) {
  Records records;
  records.report("a", status("blocked"));
  records.report("", status("idle", "Tool"));
  EXPECT_EQ(records.summary(), status("blocked", "Tool"));

  Records nested;
  nested.report("a/b", status("working"));
  nested.report("a", status("idle", "Editor"));
  EXPECT_EQ(nested.summary(), status("working", "Editor"));

  Records skipping;  // ancestors without a record or without an app are passed over
  skipping.report("a/b/c", status("working"));
  skipping.report("a/b", status("idle"));
  skipping.report("", status("idle", "Root"));
  EXPECT_EQ(skipping.summary(), status("working", "Root"));

  Records none;
  none.report("ab", status("working"));
  none.report("a", status("idle", "NotMine"));
  EXPECT_EQ(none.summary(), status("working"));
}

TEST(Records, ClearingRemovesAKeyAndWhatIsBelowIt) {
  Records records;
  for (auto key : {"a", "a/x", "a/x/y", "ab", "b"}) records.report(key, status("working"));
  // Clearing "a" removes "a", "a/x" and "a/x/y", but not "ab"; clearing "" removes everything.
  records.report("a", std::nullopt);
  EXPECT_EQ(records.size(), 2u);  // "ab" and "b" stay
  records.report("", std::nullopt);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(records.summary(), std::nullopt);

  Records done;
  done.report("x", status("done", "X"));
  done.report("y", status("done", "Y"));
  // "x" wins the tie between the two done records; once it is cleared, "y" is shown.
  EXPECT_EQ(done.summary()->app, "X");
  done.report("x", std::nullopt);
  EXPECT_EQ(done.summary()->app, "Y");
}

TEST(Reports, ReportsBecomeStatusesAndMarkTheChange) {
  Reports reports;
  ProgramReport report;
  // A state outside the enum is ignored and marks no change.
  report.state = static_cast<ProgramState>(9);  // no state
  reports.status_reported(report);
  EXPECT_FALSE(reports.take_changed());
  EXPECT_TRUE(reports.records.empty());

  report.state = ProgramState::blocked;
  // An unknown kind and a progress of 200 are dropped, and the message keeps only its first line,
  // cut to 300 characters.
  report.kind = static_cast<ProgramKind>(7);  // no kind
  report.progress = 200;
  report.id = "job";
  report.app = "Agent";
  report.message = std::string(400, 'm') + "\nsecond";
  reports.status_reported(report);
  EXPECT_TRUE(reports.take_changed());
  auto shown = reports.records.summary();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, "blocked");
  EXPECT_EQ(shown->kind, std::nullopt);
  EXPECT_EQ(shown->progress, std::nullopt);
  EXPECT_EQ(shown->message, std::string(300, 'm'));
  EXPECT_EQ(shown->app, "Agent");

  report.kind = ProgramKind::question;
  // A progress of 127 is kept, and an empty message becomes nullopt.
  report.progress = 127;
  report.message = "";
  reports.status_reported(report);
  shown = reports.records.summary();
  EXPECT_EQ(shown->kind, "question");
  EXPECT_EQ(shown->progress, 127);
  EXPECT_EQ(shown->message, std::nullopt);

  // The same report again still counts as a change.
  reports.status_reported(report);
  // take_changed resets the flag, so a second call right after returns false.
  EXPECT_TRUE(reports.take_changed());
  EXPECT_FALSE(reports.take_changed());

  ProgramReport clear;
  clear.state = ProgramState::clear;  // without an id: everything
  reports.status_reported(clear);
  EXPECT_TRUE(reports.take_changed());
  EXPECT_EQ(reports.records.summary(), std::nullopt);
}

TEST(Reports, TitlesAreCutAndOnlyChangesCount) {
  Reports reports;
  reports.title_set("  build\r\nsecond line");
  EXPECT_EQ(reports.title, "build");
  EXPECT_TRUE(reports.take_changed());
  // Trailing blanks are trimmed, so "build  " equals the current title and marks no change.
  reports.title_set("build  ");
  EXPECT_FALSE(reports.take_changed());
  reports.title_set(std::string(300, 't'));
  EXPECT_EQ(reports.title, std::string(200, 't'));
  // An empty title is stored as "" and counts as a change from "ttt…".
  reports.title_set("");
  EXPECT_EQ(reports.title, "");
  EXPECT_TRUE(reports.take_changed());
}

}  // namespace
}  // namespace tillerd::surfaces
