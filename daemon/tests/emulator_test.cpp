// The terminal emulator: what it shows, what it keeps in its scrollback, how
// it renders, and that a VT render replayed into a fresh emulator gives the
// same cells, cursor and modes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/screen.hpp"
#include "surfaces/format.hpp"

namespace tillerd::emulator {
namespace {

std::unique_ptr<Screen> make(int cols, int rows, Screen::Callbacks callbacks = {}) {
  auto screen = Screen::create(cols, rows, std::move(callbacks));
  EXPECT_TRUE(screen);
  return std::move(*screen);
}

void feed(Screen& screen, std::string_view bytes) { ASSERT_TRUE(screen.feed(bytes)); }

std::string plain(const Screen& screen, std::optional<size_t> lines = std::nullopt) {
  auto text = surfaces::format(screen, false, lines);
  EXPECT_TRUE(text);
  return text ? *text : "";
}

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

std::string joined(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + ("line " + std::to_string(i));
  return out;
}

// Everything a viewer could tell apart: every cell, the cursor, the modes.
void expect_same_screen(const Screen& a, const Screen& b) {
  ASSERT_EQ(a.cols(), b.cols());
  ASSERT_EQ(a.rows(), b.rows());
  for (int r = 0; r < a.rows(); ++r) {
    for (int c = 0; c < a.cols(); ++c) {
      ASSERT_EQ(a.cell(r, c), b.cell(r, c)) << "row " << r << " col " << c;
    }
  }
  EXPECT_EQ(a.cursor(), b.cursor());
  EXPECT_EQ(a.modes(), b.modes());
}

std::unique_ptr<Screen> replayed(const Screen& screen) {
  auto vt = surfaces::format(screen, true);
  EXPECT_TRUE(vt);
  auto copy = make(screen.cols(), screen.rows());
  feed(*copy, *vt);
  return copy;
}

TEST(Emulator, ShowsTextAndTrimsTrailingBlanks) {
  auto screen = make(20, 4);
  feed(*screen, "hello   \r\nworld\x1b[3;5Hx");
  EXPECT_EQ(plain(*screen), "hello\nworld\n    x\n");
  EXPECT_EQ(screen->cursor(), (Cursor{2, 5, true}));
  feed(*screen, "\x1b[?25l");
  EXPECT_FALSE(screen->cursor().visible);
}

TEST(Emulator, ReadsOfMoreLinesThanTheScreenComeFromTheScrollback) {
  auto screen = make(30, 10);
  feed(*screen, numbered(1, 100) + "$ ");
  EXPECT_EQ(screen->scrollback(), 91u);
  EXPECT_EQ(plain(*screen, 10), joined(92, 100) + "\n$");
  EXPECT_EQ(plain(*screen, 30), joined(72, 100) + "\n$");
  EXPECT_EQ(plain(*screen, 3), joined(99, 100) + "\n$");
  EXPECT_EQ(plain(*screen, 1000), joined(1, 100) + "\n$");
  EXPECT_EQ(plain(*screen), joined(1, 100) + "\n$");
  // The same lines cut from the whole text.
  EXPECT_EQ(surfaces::last_lines(plain(*screen), 30), plain(*screen, 30));
}

TEST(Emulator, EraseSavedLinesEmptiesTheScrollback) {
  auto screen = make(20, 3);
  feed(*screen, numbered(1, 10) + "\x1b[H\x1b[2J\x1b[3J" + numbered(11, 12));
  EXPECT_EQ(screen->scrollback(), 0u);
  EXPECT_EQ(plain(*screen), joined(11, 12) + "\n");
  // Lines that scroll off after it are kept again; a split sequence counts too.
  auto split = make(20, 3);
  feed(*split, numbered(1, 10) + "\x1b[3");
  feed(*split, "J" + numbered(11, 14));
  EXPECT_EQ(split->scrollback(), 4u);
  EXPECT_EQ(plain(*split), joined(9, 14) + "\n");
}

TEST(Emulator, KeepsTenThousandLinesOfScrollback) {
  auto screen = make(40, 5);
  feed(*screen, numbered(1, 10100));
  EXPECT_EQ(screen->scrollback(), Screen::scrollback_limit);
  std::string text = plain(*screen);
  EXPECT_TRUE(text.starts_with("line 97\nline 98\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("line 10100\n")) << text.substr(text.size() - 40);
}

TEST(Emulator, ScrollbackLimitIsChosenAtCreation) {
  for (size_t limit : {size_t(0), size_t(3), size_t(20000)}) {
    auto screen = Screen::create(40, 5, {}, limit);
    ASSERT_TRUE(screen);
    feed(**screen, numbered(1, 20100));
    EXPECT_EQ((*screen)->scrollback(), limit);
    std::string text = plain(**screen);
    EXPECT_TRUE(text.starts_with(fmt::format("line {}\n", 20097 - limit))) << limit << ": " << text.substr(0, 40);
  }
}

TEST(Emulator, TheAlternateScreenKeepsNoScrollbackAndLeavesThePrimaryAsItWas) {
  auto screen = make(20, 3);
  feed(*screen, numbered(1, 5) + "$ ");
  size_t kept = screen->scrollback();
  feed(*screen, "\x1b[?1049h\x1b[Hfull\r\nscreen" + numbered(1, 10) + "app");
  EXPECT_TRUE(screen->modes().alternate);
  EXPECT_EQ(screen->scrollback(), kept);
  EXPECT_EQ(plain(*screen), "line 9\nline 10\napp");
  feed(*screen, "\x1b[?1049l");
  EXPECT_EQ(plain(*screen, 3), "line 4\nline 5\n$");
  EXPECT_EQ(screen->cursor(), (Cursor{2, 2, true}));
}

TEST(Emulator, WideAndCombiningCharacters) {
  auto screen = make(10, 2);
  feed(*screen, "中文e\xCC\x81!");
  EXPECT_EQ(screen->cell(0, 0).text, "中");
  EXPECT_EQ(screen->cell(0, 0).width, 2);
  EXPECT_EQ(screen->cell(0, 1).width, 0);
  EXPECT_EQ(screen->cell(0, 4).text, "e\xCC\x81");
  EXPECT_EQ(plain(*screen), "中文e\xCC\x81!\n");
  // Writing over half of a wide character blanks the other half.
  feed(*screen, "\x1b[1;2Hx\x1b[1;3Hy");
  EXPECT_EQ(plain(*screen), " xy e\xCC\x81!\n");
}

TEST(Emulator, ScrollRegionsInsertsAndDeletes) {
  auto screen = make(10, 6);
  feed(*screen, "1\r\n2\r\n3\r\n4\r\n5\r\n6");
  // Scroll rows 2 to 4 up by one: nothing goes into the scrollback.
  feed(*screen, "\x1b[2;4r\x1b[4;1H\n\x1b[r");
  EXPECT_EQ(plain(*screen), "1\n3\n4\n\n5\n6");
  EXPECT_EQ(screen->scrollback(), 0u);
  // A region at the top keeps what leaves it.
  feed(*screen, "\x1b[1;2r\x1b[2;1H\n\x1b[r");
  EXPECT_EQ(screen->scrollback(), 1u);
  EXPECT_EQ(plain(*screen, 7), "1\n3\n\n4\n\n5\n6");
  // Insert and delete lines and characters.
  auto edit = make(10, 4);
  feed(*edit, "abcdef\r\nline2\r\nline3\x1b[1;3H\x1b[2@\x1b[2;1H\x1b[L\x1b[4;1H\x1b[M\x1b[1;1H\x1b[P");
  EXPECT_EQ(plain(*edit), "b  cdef\n\nline2\n");
  expect_same_screen(*edit, *replayed(*edit));
}

TEST(Emulator, ReplayOfTheVtRenderShowsTheSameScreen) {
  auto screen = make(40, 8);
  std::string stream;
  // Scrollback lines with colours, so that they travel too.
  for (int i = 0; i < 12; ++i) stream += "\x1b[3" + std::to_string(i % 8) + "mold " + std::to_string(i) + "\x1b[0m\r\n";
  stream +=
      "\x1b[1mbold\x1b[0m \x1b[3mitalic\x1b[0m \x1b[4munder\x1b[0m \x1b[21mdouble\x1b[0m\r\n"
      "\x1b[4:3mcurly\x1b[0m \x1b[7mrev\x1b[0m \x1b[9mstrike\x1b[0m \x1b[5mblink\x1b[0m \x1b[11mfont\x1b[0m\r\n"
      "\x1b[31;42mred on green\x1b[0m \x1b[91;104mbright\x1b[0m \x1b[38;5;200;48;5;17m256\x1b[0m\r\n"
      "\x1b[38;2;1;2;3;48;2;250;128;0mrgb\x1b[0m 中文 e\xCC\x81 \x1b[44m\x1b[K\x1b[0m\r\n"
      "\x1b[45m    \x1b[0m  gap \x1b[1;38;5;9;4mmixed\r\n";
  stream += "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[?1004h\x1b[?7l\x1b[5 q\x1b[2;7r\x1b[6;12H\x1b[?25l";
  feed(*screen, stream);
  auto copy = replayed(*screen);
  expect_same_screen(*screen, *copy);
  EXPECT_EQ(plain(*copy), plain(*screen));
  EXPECT_EQ(surfaces::format(*copy, true).value(), surfaces::format(*screen, true).value());
  // The pen and the region go on working after the replay.
  feed(*screen, "tail\n\n\n\n\n\n");
  feed(*copy, "tail\n\n\n\n\n\n");
  expect_same_screen(*screen, *copy);
}

TEST(Emulator, ReplayCarriesTheAlternateScreenAndWhatIsBehindIt) {
  auto screen = make(30, 6);
  feed(*screen, numbered(1, 9) + "$ vim\x1b[?1049h\x1b[H\x1b[2J\x1b[7mstatus\x1b[0m\x1b[3;4Hedit\x1b[?5h\x1b[?1000h");
  auto copy = replayed(*screen);
  expect_same_screen(*screen, *copy);
  feed(*screen, "\x1b[?1049l");
  feed(*copy, "\x1b[?1049l");
  expect_same_screen(*screen, *copy);
  EXPECT_EQ(plain(*copy), plain(*screen));
}

TEST(Emulator, ReplayWithOriginModeAndAFullLastColumn) {
  auto screen = make(10, 5);
  feed(*screen, "0123456789abcdefghij\x1b[2;4r\x1b[?6h\x1b[2;3Hin");
  EXPECT_TRUE(screen->modes().origin);
  auto copy = replayed(*screen);
  expect_same_screen(*screen, *copy);
}

// What libvterm itself says about a DEC mode (1 set, 2 reset) and the region.
std::string ask(Screen& screen, std::string& written, const std::string& query) {
  written.clear();
  feed(screen, query);
  return written;
}

TEST(Emulator, FollowedModesAgreeWithLibvterm) {
  std::string written;
  Screen::Callbacks callbacks;
  callbacks.write_back = [&](std::string_view bytes) { written += bytes; };
  auto screen = make(20, 10, callbacks);
  auto check = [&](const std::string& trace) {
    SCOPED_TRACE(trace);
    const Modes& m = screen->modes();
    auto mode = [&](int n) {
      return ask(*screen, written, "\x1b[?" + std::to_string(n) + "$p") ==
             "\x1b[?" + std::to_string(n) + (";1$y");
    };
    EXPECT_EQ(mode(1), m.cursor_keys);
    EXPECT_EQ(mode(6), m.origin);
    EXPECT_EQ(mode(7), m.autowrap);
    EXPECT_EQ(mode(1004), m.focus);
    EXPECT_EQ(mode(2004), m.bracketed_paste);
    EXPECT_EQ(mode(1006), m.mouse_encoding == 1006);
    int bottom = m.region_bottom < 0 ? screen->rows() : m.region_bottom;
    EXPECT_EQ(ask(*screen, written, "\x1bP$qr\x1b\\"),
              "\x1bP1$r" + std::to_string(m.region_top + 1) + ";" + std::to_string(bottom) + "r\x1b\\");
  };
  check("fresh");
  for (std::string sequence : {"\x1b[?1;6;1004;2004;1006h\x1b[?7l", "\x1b[3;7r", "\x1b[?1l\x1b[?1006;2004l",
                               "\x1b[5r", "\x1b[0;0r", "\x1b[9;3r", "\x1b[2;30r", "\x1b[?6l\x1b[!p", "\x1b[4;8r\x1b" "c"}) {
    feed(*screen, sequence);
    check(sequence);
  }
  feed(*screen, "\x1b[3;9r");
  ASSERT_TRUE(screen->resize(20, 6));
  check("after shrinking");
  ASSERT_TRUE(screen->resize(20, 12));
  check("after growing");
}

TEST(Emulator, ResizingResetsTheScrollingRegion) {
  // A region beyond a screen that shrank would make libvterm scroll outside its memory.
  auto screen = make(20, 10);
  feed(*screen, "\x1b[5;8r\x1b[2;3Hx");
  ASSERT_TRUE(screen->resize(20, 3));
  EXPECT_EQ(screen->modes().region_top, 0);
  EXPECT_EQ(screen->modes().region_bottom, -1);
  EXPECT_EQ(screen->cursor(), (Cursor{1, 3, true}));
  feed(*screen, "\x1b[2S\x1b[L\n\n\n\ny");
  EXPECT_EQ(plain(*screen, 3), "\n\n   y");
  // A sequence cut by the resize is dropped, not misread.
  auto cut = make(20, 10);
  feed(*cut, "\x1b[2;5r\x1b[3");
  ASSERT_TRUE(cut->resize(20, 4));
  feed(*cut, "1mz");
  EXPECT_EQ(cut->cell(0, 3).pen, Pen{});
}

TEST(Emulator, ResizingKeepsTheCursorLineAndGivesLinesBack) {
  auto screen = make(20, 6);
  feed(*screen, numbered(1, 12) + "$ ");
  std::string before = plain(*screen);
  Cursor cursor = screen->cursor();
  ASSERT_TRUE(screen->resize(20, 3));
  EXPECT_EQ(plain(*screen, 3), "line 11\nline 12\n$");
  EXPECT_EQ(screen->cursor(), (Cursor{2, 2, true}));
  ASSERT_TRUE(screen->resize(20, 6));
  EXPECT_EQ(plain(*screen), before);
  EXPECT_EQ(screen->cursor(), cursor);
  // Blank rows below the cursor go first.
  auto fresh = make(20, 6);
  feed(*fresh, "$ ");
  ASSERT_TRUE(fresh->resize(10, 2));
  EXPECT_EQ(fresh->scrollback(), 0u);
  EXPECT_EQ(plain(*fresh), "$\n");
  // Narrower rows cut their cells; a cut wide character becomes a blank.
  auto wide = make(6, 2);
  feed(*wide, "ab中d");
  ASSERT_TRUE(wide->resize(3, 2));
  EXPECT_EQ(plain(*wide), "ab\n");
  EXPECT_EQ(wide->cols(), 3);
}

// A C0 control inside an escape sequence is carried out and the sequence
// goes on, as libvterm reads it: ESC, a line feed and "]" open an OSC, and
// ESC, a line feed and "P" a DCS, wherever the stream is cut.
TEST(Emulator, ControlsInsideAnEscapeAreCarriedOutAndTheSequenceGoesOn) {
  std::string stream = "a\x1b\r\n]2;titled\x07" "b\x1b\nP$qz\x1b\\c";
  for (size_t at = 0; at <= stream.size(); ++at) {
    auto split = make(20, 3);
    feed(*split, stream.substr(0, at));
    feed(*split, stream.substr(at));
    EXPECT_EQ(split->title(), "titled") << at;
    EXPECT_EQ(plain(*split), "a\nb\n c") << at;
  }
}

// The stream fed whole and cut once at every byte leaves the same screen.
void expect_same_however_cut(const std::string& stream, int cols, int rows) {
  auto whole = make(cols, rows);
  feed(*whole, stream);
  for (size_t at = 1; at < stream.size(); ++at) {
    SCOPED_TRACE("cut at " + std::to_string(at));
    auto cut = make(cols, rows);
    feed(*cut, stream.substr(0, at));
    feed(*cut, stream.substr(at));
    expect_same_screen(*cut, *whole);
  }
}

// libvterm joins a combining mark to the glyph before it only within one
// write, or when the cursor stands past the glyph; at the right margin it
// stands on it, and a mark that a cut sent in the next write went alone to
// the next line.
TEST(Emulator, ACombiningMarkJoinsAGlyphAtTheMarginWhereverTheStreamIsCut) {
  struct Case {
    const char* name;
    std::string stream;
    int row, col;
    std::string text;  // of that cell
  };
  const std::vector<Case> cases = {
      {"narrow", "abcde\xCC\x81\xCC\x82z", 0, 4, "e\xCC\x81\xCC\x82"},
      {"wide", "abc中\xCC\x81z", 0, 3, "中\xCC\x81"},
      {"no autowrap", "\x1b[?7labcdefg\xCC\x81", 0, 4, "g\xCC\x81"},
      {"repeated", "abcde\xCC\x81\x1b[2b", 0, 4, "e\xCC\x81"},
      {"under a title", "abcde\x1b]2;t\x07\xCC\x81", 0, 4, "e\xCC\x81"},
      {"after a control", "abcde\r\xCC\x81", 0, 4, "e"},
      {"after a sequence", "abcde\x1b[m\xCC\x81", 0, 4, "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = make(5, 3);
    feed(*whole, c.stream);
    EXPECT_EQ(whole->cell(c.row, c.col).text, c.text);
    expect_same_however_cut(c.stream, 5, 3);
  }
}

// libvterm reads ASCII that follows another character in the same write as
// UTF-8, untranslated by a character set designated for it.
TEST(Emulator, ADesignatedCharacterSetTranslatesWhateverCameBefore) {
  std::string stream = "\x1b(0\xC3\xA9q\x1b(Bq\x1b)0\x0e\xC3\xA9q\x0fq";
  auto screen = make(10, 2);
  feed(*screen, stream);
  EXPECT_EQ(plain(*screen), "\xC3\xA9\xE2\x94\x80q\xC3\xA9\xE2\x94\x80q\n");
  expect_same_however_cut(stream, 10, 2);
}

// What opens a control string for libvterm opens one for the framer too: an
// ESC followed by bytes libvterm drops, or by intermediate bytes, and then
// "P" or "]". A string also ends any sequence libvterm was reading, as its
// ESC does.
TEST(Emulator, ControlStringsOpenAndEndSequencesAsForLibvterm) {
  std::string written;
  std::vector<std::string> titles;
  Screen::Callbacks callbacks;
  callbacks.write_back = [&](std::string_view bytes) { written += bytes; };
  callbacks.title = [&](std::string_view title) { titles.emplace_back(title); };
  std::string stream = "a\x1b\xC3\xA9\x7fP$qz\x1b\\b\x1b(]2;one\x07" "c\x1b\x1b]2;two\x07P$qzd\x1b[1\x1bP$qy\x1b\\e";
  for (size_t at = 0; at <= stream.size(); ++at) {
    written.clear();
    titles.clear();
    auto screen = make(20, 3, callbacks);
    feed(*screen, stream.substr(0, at));
    feed(*screen, stream.substr(at));
    EXPECT_EQ(plain(*screen), "abcP$qzde\n\n") << at;
    EXPECT_EQ(written, "\x1bP0$r\x1b\\\x1bP0$r\x1b\\") << at;
    EXPECT_EQ(titles, (std::vector<std::string>{"one", "two"})) << at;
  }
}

// libvterm keeps 16 parameters of a control sequence and writes past its
// array for more: those are dropped, and the sequence is carried out with
// the first 16.
TEST(Emulator, ParametersPastSixteenAreDropped) {
  std::string stream = "\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;1;4;" + std::string(40, ';') + "7mx\x1b[" +
                       std::string(100, ';') + "1m\r\ny";
  auto screen = make(10, 3);
  feed(*screen, stream);
  EXPECT_EQ(screen->cell(0, 0).text, "x");
  EXPECT_EQ(screen->cell(0, 0).pen.flags, Pen::bold);
  EXPECT_EQ(screen->cell(0, 0).pen.underline, 0);
  EXPECT_EQ(plain(*screen), "x\ny\n");
  expect_same_however_cut(stream, 10, 3);
}

// libvterm repeats a character (REP) in a loop that steps by its width: 0
// before any character came and for combining marks alone (which repeat
// nothing), and -1 for a C1 control written in UTF-8 (shown as an invalid
// sequence is instead).
TEST(Emulator, RepeatsEnd) {
  auto screen = make(10, 4);
  feed(*screen, "\x1b[3bA\r\n\xC2\x85\x1b[2bB\r\n\xCC\x81\x1b[2bC\x1b#8\r\n\xCC\x81\x1b#8\x1b[2bD\x1b[2b");
  EXPECT_EQ(screen->cell(0, 0).text, "E");
  feed(*screen, "\x1b[H\x1b[2JA\r\n\xC2\x85\x1b[2bB\r\n\xCC\x81\x1b[2bC");
  EXPECT_EQ(plain(*screen), "A\n\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "B\nC\n");
}

TEST(Emulator, TitlesComeFromWholeSequencesOnly) {
  std::vector<std::string> titles;
  Screen::Callbacks callbacks;
  callbacks.title = [&](std::string_view title) { titles.emplace_back(title); };
  auto screen = make(20, 2, callbacks);
  std::string stream = "\x1b]2;first\x07\x1b]1;icon\x07\x1b]0;second\x1b\\\x1b]7;file://x\x07\x1b]2;third\x1b[m";
  for (size_t at = 0; at <= stream.size(); ++at) {
    titles.clear();
    auto split = make(20, 2, callbacks);
    feed(*split, stream.substr(0, at));
    feed(*split, stream.substr(at));
    EXPECT_EQ(titles, (std::vector<std::string>{"first", "second", "third"})) << at;
    EXPECT_EQ(split->title(), "third");
    EXPECT_EQ(plain(*split), "\n");
  }
  // A title longer than the bound is dropped whole, and what follows it is read.
  titles.clear();
  feed(*screen, "\x1b]2;" + std::string(Screen::string_limit + 10, 't') + "\x07ok\x1b]2;short\x07");
  EXPECT_EQ(titles, std::vector<std::string>{"short"});
  EXPECT_EQ(plain(*screen), "ok\n");
}

TEST(Emulator, ControlStringsAreReadWholeOrNotAtAll) {
  std::string written;
  Screen::Callbacks callbacks;
  callbacks.write_back = [&](std::string_view bytes) { written += bytes; };
  std::string stream = "a\x1b_apc payload\x1b\\b\x1b^pm\x1b\\c\x1bXsos\x1b\\d\x1bP$qr\x1b\\e\x1bPbad\x07x\x1b\\f";
  for (size_t at = 0; at <= stream.size(); ++at) {
    written.clear();
    auto screen = make(20, 3, callbacks);
    feed(*screen, stream.substr(0, at));
    feed(*screen, stream.substr(at));
    EXPECT_EQ(plain(*screen), "abcdef\n\n") << at;
    EXPECT_EQ(written, "\x1bP1$r1;3r\x1b\\") << at;
  }
}

TEST(Emulator, AnswersProgramsThroughWriteBack) {
  std::string written;
  Screen::Callbacks callbacks;
  callbacks.write_back = [&](std::string_view bytes) { written += bytes; };
  auto screen = make(20, 5, callbacks);
  feed(*screen, "\x1b[3;4H\x1b[6n\x1b[c");
  EXPECT_EQ(written, "\x1b[3;4R\x1b[?1;2c");
}

// A status request libvterm does not know made it read a missing argument and
// crash; such a request is answered as not known, and the known ones still work.
TEST(Emulator, AnswersAnUnknownStatusRequestAsNotKnown) {
  std::string written;
  Screen::Callbacks callbacks;
  callbacks.write_back = [&](std::string_view bytes) { written += bytes; };
  auto screen = make(20, 5, callbacks);
  for (std::string request : {"z", "\xff", "", "mm", " r"}) {
    EXPECT_EQ(ask(*screen, written, "\x1bP$q" + request + "\x1b\\"), "\x1bP0$r\x1b\\") << request;
  }
  EXPECT_EQ(ask(*screen, written, "\x1bP$qr\x1b\\"), "\x1bP1$r1;5r\x1b\\");
}

TEST(Emulator, AFailingCallbackFailsTheFeedButNotTheEmulator) {
  bool throwing = true;
  Screen::Callbacks callbacks;
  callbacks.write_back = [&](std::string_view) {
    if (throwing) throw std::runtime_error("no room");
  };
  callbacks.title = [&](std::string_view) {
    if (throwing) throw std::runtime_error("no title");
  };
  auto screen = make(20, 3, callbacks);
  auto failed = screen->feed("a\x1b[6nb");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().short_form(), "the terminal emulator failed: no room");
  EXPECT_FALSE(screen->feed("\x1b]2;t\x07"));
  throwing = false;
  EXPECT_TRUE(screen->feed("c\x1b[6n"));
  EXPECT_EQ(plain(*screen), "abc\n\n");
}

TEST(Emulator, RandomStreamsAndResizesLeaveItWhole) {
  // Pieces of sequences thrown together, with resizes between: libvterm's
  // rectangles must stay inside our grid, and renders must replay.
  const std::vector<std::string> pieces = {
      "\x1b[", "\x1b]", "\x1bP", "\x1b_", "\x07", "\x1b\\", ";", "?", "1049h", "1049l", "2J", "3J", "K", "@",
      "P", "L", "M", "r", "3;5r", "H", "10;10H", "\x1b[?69h\x1b[3;8s", "中", "e\xCC\x81", "\xF0\x9F\x98\x80",
      "\r\n", "\n", "\t", "abc", "\x1b[38;5;200m", "\x1b[48;2;1;2;3m", "\x1b[0m", "\x1b[S", "\x1b[T",
      "\x1b[2X", "\x1b#8", "\x1b" "c", "\x1b[?6h", "\x1b[4h", "\x1b[4l", "\x1b[10G", "\xff", "\xe4\xb8"};
  uint32_t state = 42;
  auto next = [&] { return state = state * 1664525u + 1013904223u, state >> 8; };
  for (int round = 0; round < 60; ++round) {
    auto screen = make(1 + static_cast<int>(next() % 30), 1 + static_cast<int>(next() % 12));
    for (int k = 0; k < 300; ++k) {
      std::string chunk;
      for (uint32_t j = next() % 8; j > 0; --j) chunk += pieces[next() % pieces.size()];
      if (next() % 5 == 0) chunk += std::to_string(next() % 40);
      ASSERT_TRUE(screen->feed(chunk));
      if (next() % 50 == 0) {
        ASSERT_TRUE(screen->resize(1 + static_cast<int>(next() % 30), 1 + static_cast<int>(next() % 12)));
      }
      Cursor cursor = screen->cursor();
      ASSERT_TRUE(cursor.row >= 0 && cursor.row < screen->rows() && cursor.col >= 0 && cursor.col < screen->cols());
    }
    auto copy = replayed(*screen);
    EXPECT_EQ(copy->cursor(), screen->cursor());
    EXPECT_TRUE(surfaces::format(*screen, false, 5));
  }
}

TEST(Emulator, SizesBelowOneAreOne) {
  auto screen = make(0, -3);
  EXPECT_EQ(screen->cols(), 1);
  EXPECT_EQ(screen->rows(), 1);
  feed(*screen, "abc\r\n");
  ASSERT_TRUE(screen->resize(0, 0));
  EXPECT_EQ(screen->cols(), 1);
}

}  // namespace
}  // namespace tillerd::emulator

// Recorded sessions of real shells, and a made-up stream with everything a
// terminal reads in it, give the same title, statuses, answers, marks,
// captures and screen whether fed whole or split at any byte.
#include "integration/marks.hpp"
#include "binary.hpp"
#include "emulator/program_report.hpp"
#include "surfaces/reports.hpp"

namespace tillerd::emulator {
namespace {

struct Outcome {
  std::vector<std::string> titles;
  std::vector<std::optional<surfaces::program::Status>> statuses;
  std::string written;
  std::vector<integration::Mark> marks;
  std::string vt;
  std::string text;
  Cursor cursor;
  bool operator==(const Outcome&) const = default;
};

Outcome run(const std::string& key, const std::vector<std::string_view>& chunks, int cols = 80, int rows = 24) {
  Outcome out;
  surfaces::Reports reports;
  Screen::Callbacks callbacks;
  callbacks.write_back = [&](std::string_view bytes) { out.written += bytes; };
  callbacks.title = [&](std::string_view raw) {
    reports.title_set(raw);
    out.titles.push_back(reports.title);
  };
  callbacks.status = [&](const emulator::ProgramReport& report) {
    reports.status_reported(report);
    out.statuses.push_back(reports.records.summary());
  };
  auto screen = make(cols, rows, callbacks);
  integration::Marks marks(key);
  for (auto chunk : chunks) {
    EXPECT_TRUE(screen->feed(chunk));
    auto got = marks.feed(chunk);
    out.marks.insert(out.marks.end(), got.begin(), got.end());
  }
  out.vt = surfaces::format(*screen, true).value();
  out.text = surfaces::format(*screen, false).value();
  out.cursor = screen->cursor();
  return out;
}

void same_however_split(const std::string& key, const std::string& stream, int cols = 80, int rows = 24) {
  Outcome whole = run(key, {stream}, cols, rows);
  for (size_t at = 1; at < stream.size(); ++at) {
    std::string_view all = stream;
    Outcome split = run(key, {all.substr(0, at), all.substr(at)}, cols, rows);
    SCOPED_TRACE("split at " + std::to_string(at));
    ASSERT_EQ(split.titles, whole.titles);
    ASSERT_EQ(split.statuses, whole.statuses);
    ASSERT_EQ(split.written, whole.written);
    ASSERT_EQ(split.marks, whole.marks);
    ASSERT_EQ(split.text, whole.text);
    ASSERT_EQ(split.vt, whole.vt);
    ASSERT_EQ(split.cursor, whole.cursor);
  }
  std::vector<std::string_view> bytes;
  for (size_t at = 0; at < stream.size(); ++at) bytes.push_back(std::string_view(stream).substr(at, 1));
  EXPECT_EQ(run(key, bytes, cols, rows), whole);
}

std::pair<std::string, std::string> fixture(const std::string& name) {
  std::string all = testing::read_file(std::string(TILLERD_SOURCE_DIR) + "/daemon/tests/fixtures/" + name);
  auto newline = all.find('\n');
  EXPECT_TRUE(all.starts_with("key=") && newline != std::string::npos);
  return {all.substr(4, newline - 4), all.substr(newline + 1)};
}

TEST(RecordedSession, BashIsTheSameHoweverSplit) {
  auto [key, stream] = fixture("bash-session.bin");
  Outcome whole = run(key, {stream});
  EXPECT_EQ(whole.titles, std::vector<std::string>{"my title"});
  ASSERT_EQ(whole.statuses.size(), 1u);
  EXPECT_EQ(whole.statuses[0]->progress, 50);
  EXPECT_EQ(whole.marks.size(), 18u);
  same_however_split(key, stream);
}

TEST(RecordedSession, ZshIsTheSameHoweverSplit) {
  auto [key, stream] = fixture("zsh-session.bin");
  Outcome whole = run(key, {stream});
  EXPECT_EQ(whole.titles, std::vector<std::string>{"zsh title"});
  EXPECT_EQ(whole.marks.size(), 18u);
  same_however_split(key, stream);
}

TEST(RecordedSession, RenderedScreensReplayTheSame) {
  for (auto name : {"bash-session.bin", "zsh-session.bin"}) {
    auto [key, stream] = fixture(name);
    for (auto [cols, rows] : {std::pair{80, 24}, std::pair{30, 5}}) {
      SCOPED_TRACE(name);
      auto screen = make(cols, rows);
      feed(*screen, stream);
      expect_same_screen(*screen, *replayed(*screen));
      EXPECT_EQ(plain(*replayed(*screen)), plain(*screen));
    }
  }
}

TEST(RecordedSession, AMadeUpStreamWithEverythingIsTheSameHoweverSplit) {
  std::string key(32, 'c');
  std::string k = ";k=" + key;
  std::string stream =
      "\x1b]133;D;0" + k + ";cwd=/home\x1b\\\x1b]133;A\x1b\\$ \x1b]133;B" + k + "\x1b\\" +
      "\x1b]133;C" + k + ";cmdline_url=make%20all\x07" + "\x1b]0;  building\r\nignored\x07" +
      "\x1b[1;31merror\x1b[0m: 中文 \x1b]7501;state=working:progress=30:id=make:app=Make\x07" +
      "\x1b]7501;?\x1b\\\x1b[6n" + "\x1b]7501;state=blocked:kind=question:id=make/step:msg=" +
      "UHJvY2VlZD8" + "\x1b\\" + "\x1b[?1049h\x1b[Hfull screen\x1b[?1049l" +
      "\x1b]133;X" + k + "\x07" + "\x1b]133;D;2;k=forged\x07" + "\x1b]2;\x07" +
      "\x1b]7501;state=clear:id=make/step\x07" + "\x1b]133;D;2" + k + ";cwd=/home/src\x1b\\" +
      "\x1b]133;A\x1b\\$ \x1b]133;B" + k + "\x1b\\";
  Outcome whole = run(key, {stream}, 40, 6);
  EXPECT_EQ(whole.titles, (std::vector<std::string>{"building", ""}));
  ASSERT_EQ(whole.statuses.size(), 3u);
  EXPECT_EQ(whole.statuses[1]->state, "blocked");
  EXPECT_EQ(whole.statuses[1]->app, "Make");
  EXPECT_EQ(whole.statuses[1]->message, "Proceed?");
  EXPECT_EQ(whole.statuses[2]->state, "working");
  EXPECT_EQ(whole.written, emulator::program_query_answer(true) + "\x1b[1;15R");
  ASSERT_EQ(whole.marks.size(), 6u);
  auto& ended = std::get<integration::Mark::Ended>(whole.marks[4].value);
  EXPECT_EQ(ended.exit_code, 2);
  EXPECT_TRUE(ended.output.find("\x1b]133;D;2;k=forged\x07") != std::string::npos);
  same_however_split(key, stream, 40, 6);
}

}  // namespace
}  // namespace tillerd::emulator
