// The reader of program-status reports (the payload of OSC 7501). Whatever
// it takes must be within the bounds its record promises: a state and kind
// it knows, a kind only for a blocked state, a progress of 0..100 or none,
// an id of at most 128 bytes, an app that is one name, and a title and
// message of valid UTF-8 within their lengths.
#include <cstdint>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "emulator/program_report.hpp"
#include "text.hpp"

using namespace tillerd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto reading = emulator::read_program_report(payload);
  if (std::holds_alternative<emulator::ProgramQuery>(reading)) FUZZ_CHECK(payload == "?");
  auto* report = std::get_if<emulator::ProgramReport>(&reading);
  if (!report) return 0;
  FUZZ_CHECK(payload.size() <= emulator::program_report_limit);
  using emulator::ProgramKind;
  using emulator::ProgramState;
  FUZZ_CHECK(report->state <= ProgramState::clear);
  FUZZ_CHECK(report->kind <= ProgramKind::auth);
  FUZZ_CHECK(report->kind == ProgramKind::none || report->state == ProgramState::blocked);
  FUZZ_CHECK(report->progress <= 100 || report->progress == 255);
  FUZZ_CHECK(report->id.size() <= 128);
  FUZZ_CHECK(report->app.size() <= 32);
  FUZZ_CHECK(report->title.size() <= 192 && text::valid_utf8(report->title));
  FUZZ_CHECK(report->message.size() <= 2048 && text::valid_utf8(report->message));
  return 0;
}
