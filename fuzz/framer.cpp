// The emulator's stream framer. It keeps its place across chunks (an ESC at
// a chunk's end, a control string not yet ended, an escape sequence half
// read, a UTF-8 character cut in two), so a stream cut anywhere must leave
// the same screen, title, modes and cursor, and make the same callbacks in
// the same order, as the stream given whole.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "emulator/screen.hpp"
#include "emulator/program_report.hpp"

using namespace tillerd;

namespace {

struct Seen {
  std::vector<std::string> events;
  std::string screen;
  std::string title;
  emulator::Cursor cursor;
  emulator::Modes modes;
  bool operator==(const Seen&) const = default;
};

// Feeds the stream whole, or in pieces whose lengths come from `seed`.
Seen run(std::string_view stream, bool whole, uint32_t seed = 1) {
  Seen seen;
  emulator::Screen::Callbacks callbacks;
  callbacks.write_back = [&](std::string_view bytes) { seen.events.push_back("write " + std::string(bytes)); };
  callbacks.title = [&](std::string_view title) { seen.events.push_back("title " + std::string(title)); };
  callbacks.status = [&](const emulator::ProgramReport& report) {
    seen.events.push_back("status " + std::string(emulator::name(report.state)) + " " + report.id + " " + report.title);
  };
  auto screen = emulator::Screen::create(20, 6, std::move(callbacks), 40);
  FUZZ_CHECK(screen.ok());
  std::minstd_rand cut(seed);
  while (!stream.empty()) {
    size_t n = whole ? stream.size() : std::min<size_t>(stream.size(), cut() % 4 == 0 ? cut() % 64 : cut() % 4);
    (void)(*screen)->feed(stream.substr(0, n));
    stream.remove_prefix(n);
  }
  seen.screen = (*screen)->render(true);
  seen.title = (*screen)->title();
  seen.cursor = (*screen)->cursor();
  seen.modes = (*screen)->modes();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  Seen whole = run(stream, true);
  Seen pieces = run(stream, false, static_cast<uint32_t>(size) * 2654435761u + 1);
  if (!(pieces == whole)) {
    auto show = [](const Seen& s) {
      std::fprintf(stderr, "screen [%s]\ntitle [%s] cursor %d,%d\n", s.screen.c_str(), s.title.c_str(), s.cursor.row, s.cursor.col);
      for (auto& e : s.events) std::fprintf(stderr, "  ev [%s]\n", e.c_str());
    };
    show(whole);
    show(pieces);
  }
  FUZZ_CHECK(pieces == whole);
  return 0;
}
