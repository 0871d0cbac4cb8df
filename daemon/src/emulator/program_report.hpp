// The reader of program-status reports: the payload of an OSC 7501 sequence,
// checked and turned into either a query, a report record for the status
// callback, or a rejection.
//
// The reader is pure: it keeps nothing from one sequence to the next, and the
// framing of sequences in the output stream is the emulator's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tillerd::emulator {

// What a program says it is doing. The numbers are those a report hands on;
// a value past `clear` is no state at all.
enum class ProgramState : uint32_t { idle = 0, working = 1, done = 2, blocked = 3, error = 4, clear = 5 };

// Why a blocked program waits.
enum class ProgramKind : uint32_t { none = 0, permission = 1, question = 2, auth = 3 };

// The words of the sequences: "idle" ... "clear"; "" for no state.
std::string_view name(ProgramState state);
// "permission", "question", "auth"; "" for none.
std::string_view name(ProgramKind kind);

// One taken report, as handed to a terminal's status callback.
struct ProgramReport {
  ProgramState state = ProgramState::idle;
  ProgramKind kind = ProgramKind::none;
  uint8_t progress = 255;   // 0..100, or 255 for none
  std::string id;           // empty when absent
  std::string app;          // empty when absent or not a single name
  std::string title;        // decoded, at most 192 bytes
  std::string message;      // decoded, at most 2048 bytes

  bool operator==(const ProgramReport&) const = default;
};

// A program asking which states and kinds the terminal understands.
struct ProgramQuery {};

// A sequence dropped whole; `warning` is the text the reader would log.
struct ProgramRejection {
  std::string warning;
};

using ProgramReading = std::variant<ProgramQuery, ProgramReport, ProgramRejection>;

// Reads the payload of one complete sequence (the bytes after "\e]7501;" up
// to the terminator).
ProgramReading read_program_report(std::string_view payload);

// The answer to a query, ended as the query was: by BEL, or by ESC "\".
std::string program_query_answer(bool string_terminator);

// Payloads longer than this are dropped without being read.
inline constexpr size_t program_report_limit = 4087;

}  // namespace tillerd::emulator
