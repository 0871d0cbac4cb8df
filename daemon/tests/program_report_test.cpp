// Program-status reports: every check of the reader, the state, kind and
// progress handed on, and the query's answer, byte for byte; then the same
// through the emulator's framing, split anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/screen.hpp"
#include "emulator/program_report.hpp"
#include "text.hpp"

namespace tillerd::emulator {
namespace {

// Only a rejection carries a warning. A report or a query gives "", so an expected "" below means
// the payload was not rejected.
std::string warning_of(const ProgramReading& reading) {
  if (auto* rejected = std::get_if<ProgramRejection>(&reading)) return rejected->warning;
  return "";
}

// Returns a default report after logging the warning, so the remaining field checks still run.
ProgramReport taken(std::string_view payload) {
  auto reading = read_program_report(payload);
  auto* report = std::get_if<ProgramReport>(&reading);
  EXPECT_NE(report, nullptr) << payload << " was not taken: " << warning_of(reading);
  return report ? *report : ProgramReport{};
}

// The cases show the reading rules. The state is lowercase and required. A kind is kept only for
// blocked, and kind=other becomes none. Progress must be plain decimal 0–100, leading zeros
// allowed; otherwise it reads as 255, and idle drops it. Blanks around keys and values are
// trimmed. Unknown keys and fields without a key are ignored. For a repeated key the last value
// decides, except that an app or progress value that fails is passed over in favour of an earlier
// one.
TEST(ProgramReport, TakenReportsCarryTheirStateKindAndProgress) {
  using S = ProgramState;
  using K = ProgramKind;
  struct Case {
    std::string payload;
    ProgramState state;
    ProgramKind kind;
    // 255 in every case where no usable progress is kept.
    uint8_t progress;
    std::string id, app;
  };
  const std::vector<Case> cases = {
      {"state=working:progress=40", S::working, K::none, 40, "", ""},
      {"state=blocked:kind=question:progress=100", S::blocked, K::question, 100, "", ""},
      {"state=done:kind=question:progress=100", S::done, K::none, 255, "", ""},
      {"state=blocked:kind=permission", S::blocked, K::permission, 255, "", ""},
      {"state=blocked:kind=auth:progress=007", S::blocked, K::auth, 7, "", ""},
      {"state=blocked:kind=other:progress=0100", S::blocked, K::none, 100, "", ""},
      {"state=working:progress=101", S::working, K::none, 255, "", ""},
      {"state=working:progress=abc", S::working, K::none, 255, "", ""},
      {"state=working:progress=+5", S::working, K::none, 255, "", ""},
      {"state=working:progress=1000", S::working, K::none, 255, "", ""},
      {"state=working:progress=", S::working, K::none, 255, "", ""},
      {"state=idle:progress=50", S::idle, K::none, 255, "", ""},
      {"state=error", S::error, K::none, 255, "", ""},
      {"state=clear", S::clear, K::none, 255, "", ""},
      {"state=bogus:state=idle", S::idle, K::none, 255, "", ""},
      {"state=idle:id=a/b/c", S::idle, K::none, 255, "a/b/c", ""},
      {"state=idle:app=a/b", S::idle, K::none, 255, "", ""},
      {"state=idle:app=a,b", S::idle, K::none, 255, "", ""},
      {"state=idle:app=Tool_1.2+x-y", S::idle, K::none, 255, "", "Tool_1.2+x-y"},
      {" state = working : progress = 5 ", S::working, K::none, 5, "", ""},
      {"state=idle:nothing:title2=zz:=x", S::idle, K::none, 255, "", ""},
      {"state=idle:app=one:app=two words:app=three", S::idle, K::none, 255, "", "three"},
      {"state=idle:app=one:app=two words", S::idle, K::none, 255, "", "one"},
      {"id=x:state=idle:id=y", S::idle, K::none, 255, "y", ""},
      {"state=working:progress=20:progress=bad value", S::working, K::none, 20, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ProgramReport report = taken(c.payload);
    EXPECT_EQ(report.state, c.state);
    EXPECT_EQ(report.kind, c.kind);
    EXPECT_EQ(report.progress, c.progress);
    EXPECT_EQ(report.id, c.id);
    EXPECT_EQ(report.app, c.app);
  }
}

// Padding is optional: YWI and YWI= read the same. An empty value gives an empty text.
TEST(ProgramReport, TextsAreDecodedFromBase64) {
  EXPECT_EQ(taken("state=idle:msg=YWJj").message, "abc");
  EXPECT_EQ(taken("state=idle:msg=YWI").message, "ab");
  EXPECT_EQ(taken("state=idle:msg=YWI=").message, "ab");
  EXPECT_EQ(taken("state=idle:title=" + text::base64("Übersetzen")).title, "Übersetzen");
  EXPECT_EQ(taken("state=idle:msg=:title=").message, "");
  // The last usable value counts; one with a blank inside is passed over.
  EXPECT_EQ(taken("state=idle:msg=YWJj:msg=ZGVm").message, "def");
  EXPECT_EQ(taken("state=idle:msg=YWJj:msg=ZG Vm").message, "abc");
  // A title of exactly 192 bytes, a message of exactly 2048.
  EXPECT_EQ(taken("state=idle:title=" + text::base64(std::string(192, 't'))).title.size(), 192u);
  std::string longest = text::base64(std::string(2046, 'm'));
  EXPECT_EQ(taken("state=idle:msg=" + longest).message.size(), 2046u);
}

// Every warning has the form "invalid OSC 7501 report err=error.<reason>". Payloads without a
// valid state, including "?:", " ?" and the empty one, are InvalidState. id parts are split on
// '/', must be non-empty and plain, and may be at most 32 characters each and at most eight in
// all. app is refused over 32 characters even when it would otherwise be skipped for a blank. Keys
// may have at most 16 characters. Decoded text must be UTF-8 with no control characters, C1 ones
// included, and only the standard base64 alphabet is read.
TEST(ProgramReport, RejectionsNameTheirReason) {
  auto too_long = "invalid OSC 7501 report err=error.TooLong";
  auto invalid_id = "invalid OSC 7501 report err=error.InvalidId";
  auto invalid_text = "invalid OSC 7501 report err=error.InvalidText";
  auto invalid_state = "invalid OSC 7501 report err=error.InvalidState";
  std::string part32(32, 'p');
  struct Case {
    std::string payload;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"state=idle:state=bogus", invalid_state},
      {"state=id le", invalid_state},
      {"state=Idle", invalid_state},
      {"kind=question", invalid_state},
      {"?:", invalid_state},
      {" ?", invalid_state},
      {"", invalid_state},
      {"state=idle:id=", invalid_id},
      {"state=idle:id=a b", invalid_id},
      {"state=idle:id=a//b", invalid_id},
      {"state=idle:id=a/", invalid_id},
      {"state=idle:id=ok:id=bad!", invalid_id},
      {"state=idle:id=" + part32 + "x", too_long},
      {"state=idle:id=a/b/c/d/e/f/g/h/i", too_long},
      {"state=idle:id=" + part32 + "/" + part32 + "/" + part32 + "/" + part32, too_long},
      {"state=idle:app=" + std::string(33, 'a'), too_long},
      {"state=idle:app=two words that are far too long for the limit", too_long},
      {"state=idle:title=" + std::string(257, 'A'), too_long},
      {"state=idle:title=" + text::base64(std::string(193, 't')), too_long},
      {"state=idle:msg=" + std::string(2733, 'A'), too_long},
      {"state=idle:" + std::string(17, 'k') + "=1", too_long},
      {"state=idle:msg=YWJj=", invalid_text},
      {"state=idle:msg=YQ", "" /* taken: 'a' */},
      {"state=idle:msg=Y", invalid_text},
      {"state=idle:msg=YW-j", invalid_text},
      {"state=idle:msg=YW_j", invalid_text},
      {"state=idle:msg=" + text::base64("line\nfeed"), invalid_text},
      {"state=idle:msg=" + text::base64("tab\there"), invalid_text},
      {"state=idle:msg=" + text::base64("del\x7f"), invalid_text},
      {"state=idle:msg=" + text::base64("c1 \xC2\x85"), invalid_text},
      {"state=idle:msg=" + text::base64("bad \xFF utf8"), invalid_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 80));
    EXPECT_EQ(warning_of(read_program_report(c.payload)), c.warning);
  }
  // A key of 16 characters is fine.
  taken("state=idle:" + std::string(16, 'k') + "=1");
}

// 2049 = 683 × 3, so it encodes to 683 × 4 = 2732 characters with no padding. The raw length
// passes, since 2733 is the first raw length refused, so the decoded length must be what refuses
// it.
TEST(ProgramReport, UnpaddedMessageOfTheLongestLengthIsRefusedByItsDecodedLength) {
  // 2732 characters without padding decode to 2049 bytes: one too many.
  std::string value = text::base64(std::string(2049, 'm'));
  ASSERT_EQ(value.size(), 2732u);
  EXPECT_EQ(warning_of(read_program_report("state=idle:msg=" + value)),
            "invalid OSC 7501 report err=error.TooLong");
}

// 13 + 4074 = 4087 bytes is taken. At 4088 the payload is dropped unread, even one of nothing but
// '?'.
TEST(ProgramReport, OverlongPayloadsAreDroppedBeforeReading) {
  std::string payload = "state=idle:x=";
  // Pads the payload to exactly 4087 bytes.
  payload.append(4087 - payload.size(), 'x');
  taken(payload);
  payload += 'x';
  EXPECT_EQ(warning_of(read_program_report(payload)), "OSC 7501 sequence too long len=4088");
  EXPECT_EQ(warning_of(read_program_report(std::string(4088, '?'))), "OSC 7501 sequence too long len=4088");
}

TEST(ProgramReport, QueryAnswersEndAsTheQueryDid) {
  EXPECT_TRUE(std::holds_alternative<ProgramQuery>(read_program_report("?")));
  std::string bel = program_query_answer(false);
  std::string st = program_query_answer(true);
  EXPECT_EQ(bel, "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x07");
  EXPECT_EQ(bel.size(), 79u);
  EXPECT_EQ(st, "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x1b\\");
  EXPECT_EQ(st.size(), 80u);
}

// Reports and answers as a terminal sees them in its output.
struct Fed {
  // Status reports in the order the screen delivered them.
  std::vector<ProgramReport> reports;
  // Everything the screen wrote back, here only query answers.
  std::string written;
  // Titles set by OSC 2, to show other sequences still get through.
  std::vector<std::string> titles;
};

// Builds an 80×24 screen whose callbacks collect into a Fed, then feeds the pieces in order. With
// with_status false, no status callback is installed.
Fed feed(const std::vector<std::string_view>& pieces, bool with_status = true) {
  Fed fed;
  emulator::Screen::Callbacks callbacks;
  callbacks.write_back = [&](std::string_view bytes) { fed.written += bytes; };
  callbacks.title = [&](std::string_view title) { fed.titles.emplace_back(title); };
  if (with_status) callbacks.status = [&](const ProgramReport& report) { fed.reports.push_back(report); };
  auto screen = emulator::Screen::create(80, 24, callbacks);
  EXPECT_TRUE(screen);
  for (auto piece : pieces) EXPECT_TRUE((*screen)->feed(piece));
  return fed;
}

// The stream holds two valid reports, an invalid one (dropped without a report), two queries with
// different endings, and a title. Feeding it split at every position, and one byte at a time, must
// give identical results, so partial sequences have to survive between feed calls.
TEST(ProgramReport, ReachTheTerminalInStreamOrderWhereverTheOutputIsSplit) {
  std::string stream =
      "a\x1b]7501;state=working:progress=10:id=job\x07"
      "b\x1b]7501;?\x1b\\"
      "\x1b]7501;state=nope\x07"
      "\x1b]2;title\x07"
      "\x1b]7501;?\x07"
      "\x1b]7501;state=done:msg=" + text::base64("finished") + "\x1b\\c";
  Fed whole = feed({stream});
  ASSERT_EQ(whole.reports.size(), 2u);
  EXPECT_EQ(whole.reports[0].progress, 10);
  EXPECT_EQ(whole.reports[0].id, "job");
  EXPECT_EQ(whole.reports[1].message, "finished");
  EXPECT_EQ(whole.written, program_query_answer(true) + program_query_answer(false));
  EXPECT_EQ(whole.titles, std::vector<std::string>{"title"});
  for (size_t at = 0; at <= stream.size(); ++at) {
    SCOPED_TRACE(at);
    std::string_view all = stream;
    Fed split = feed({all.substr(0, at), all.substr(at)});
    EXPECT_EQ(split.reports, whole.reports);
    EXPECT_EQ(split.written, whole.written);
    EXPECT_EQ(split.titles, whole.titles);
  }
  std::vector<std::string_view> bytes;
  for (size_t at = 0; at < stream.size(); ++at) bytes.push_back(std::string_view(stream).substr(at, 1));
  Fed single = feed(bytes);
  EXPECT_EQ(single.reports, whole.reports);
  EXPECT_EQ(single.written, whole.written);
}

// Without a status callback, even a query goes unanswered.
TEST(ProgramReport, QueriesGoUnansweredWithoutAStatusCallback) {
  Fed fed = feed({"\x1b]7501;?\x07\x1b]7501;state=idle\x07"}, false);
  EXPECT_EQ(fed.written, "");
}

// The 100000-byte message is far past the 4088-byte limit and arrives across two feeds. It yields
// no report, and the done report after it is still read.
TEST(ProgramReport, AnOverlongSequenceIsDroppedWholeAndTheStreamGoesOn) {
  std::string huge = "\x1b]7501;state=working:msg=" + std::string(100000, 'A') + "\x07";
  Fed fed = feed({huge.substr(0, 30000), huge.substr(30000), "\x1b]7501;state=done\x07"});
  ASSERT_EQ(fed.reports.size(), 1u);
  EXPECT_EQ(fed.reports[0].state, ProgramState::done);
}

}  // namespace
}  // namespace tillerd::emulator
