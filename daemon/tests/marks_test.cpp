// Command marks: which marks count, what they carry, the capture of a
// command's output with its bounds, and chunks split anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/marks.hpp"

namespace tillerd::integration {
namespace {

// 32 lowercase hex digits, the shape mark_key produces.
const std::string key = "0123456789abcdef0123456789abcdef";
// The key parameter as it appears among a mark's parameters.
const std::string K = ";k=" + key;

// Builds an OSC 133 sequence ending in ESC backslash by default; passing "\x07" ends it with BEL
// instead.
std::string osc(const std::string& body, const std::string& end = "\x1b\\") { return "\x1b]133;" + body + end; }

// Feeds the chunks in order to one parser, so held bytes carry over between chunks, and joins
// every mark it returns.
std::vector<Mark> all(Marks& marks, const std::vector<std::string>& chunks) {
  std::vector<Mark> out;
  for (const auto& chunk : chunks) {
    auto got = marks.feed(chunk);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

Mark prompt() { return {Mark::Prompt{}}; }
Mark started(std::optional<std::string> command = std::nullopt) { return {Mark::Started{std::move(command)}}; }
Mark ended(std::string output, int32_t code) { return {Mark::Ended{std::move(output), code}}; }
Mark cwd(std::string folder) { return {Mark::Cwd{std::move(folder)}}; }

TEST(Marks, ACommandsLife) {
  Marks marks(key);
  // Prompt marks come from the keyed B marks. C's cmdline_url becomes the command, and a keyed D
  // gives its folder and, with a start open, the end with its captured output and status.
  std::string stream = osc("D;0" + K + ";cwd=/home/ann") + osc("A") + "$ " + osc("B" + K) + "ls\r\n" +
                       osc("C" + K + ";cmdline_url=ls%20-l", "\x07") + "a\r\nb\r\n" +
                       osc("D;2" + K + ";cwd=/tmp%3Bx") + osc("A") + "$ " + osc("B" + K);
  // The second D yields its Cwd before its Ended; "%3B" decodes to ';'.
  std::vector<Mark> expected = {cwd("/home/ann"), prompt(), started("ls -l"), cwd("/tmp;x"), ended("a\r\nb\r\n", 2),
                                prompt()};
  EXPECT_EQ(all(marks, {stream}), expected);
  // Every split point, including both ends of the stream, must give the same marks as feeding it
  // whole.
  for (size_t at = 0; at <= stream.size(); ++at) {
    SCOPED_TRACE(at);
    Marks split(key);
    EXPECT_EQ(all(split, {stream.substr(0, at), stream.substr(at)}), expected);
  }
  // One byte per chunk is the hardest split; the result must still match.
  Marks bytes(key);
  std::vector<std::string> singles;
  for (char c : stream) singles.emplace_back(1, c);
  EXPECT_EQ(all(bytes, singles), expected);
}

TEST(Marks, OnlyMarksWithTheKeyCount) {
  // Without the key, with another key, or in a terminal without one, a mark is output.
  Marks marks(key);
  // A wrong key, a missing key, and the key with an extra digit each fail the check. All three
  // pass into the captured output byte for byte.
  std::string forged = osc("D;0;k=ffffffffffffffffffffffffffffffff;cwd=/x") + osc("B") + osc("C;k=" + key + "0");
  EXPECT_EQ(all(marks, {osc("C" + K), forged, osc("D;1" + K)}), (std::vector<Mark>{started(), ended(forged, 1)}));

  // A parser built without a key reports nothing, even for marks that carry one.
  Marks keyless;
  EXPECT_TRUE(all(keyless, {osc("C" + K), osc("B" + K), osc("D;0" + K + ";cwd=/")}).empty());

  // The key may stand among any of the parameters.
  Marks anywhere(key);
  // A D with no start open gives only its folder, whatever its status.
  EXPECT_EQ(all(anywhere, {osc("D;5;cwd=/a" + K)}), std::vector<Mark>{cwd("/a")});
}

TEST(Marks, LettersAndParameters) {
  Marks marks(key);
  // A letter other than B, C or D (A included), or one longer than a byte, is used up.
  auto got = all(marks, {osc("C" + K), osc("X" + K), osc("A" + K), osc("BB" + K), "out", osc("D;-130" + K)});
  EXPECT_EQ(got, (std::vector<Mark>{started(), ended("out", -130)}));

  struct Case {
    std::string status;
    int32_t code;
  };
  // The status accepts an optional '+' and must fit in 32 bits. Anything else, including empty,
  // "-", "1.5" and 2147483648 (one past the largest int32), gives 0.
  for (auto [text, code] : std::vector<Case>{{"+7", 7}, {"abc", 0}, {"99999999999", 0}, {"", 0}, {"-", 0},
                                             {"2147483647", 2147483647}, {"-2147483648", -2147483648},
                                             {"2147483648", 0}, {"1.5", 0}}) {
    SCOPED_TRACE(text);
    Marks one(key);
    EXPECT_EQ(all(one, {osc("C" + K), osc("D;" + text + K)}), (std::vector<Mark>{started(), ended("", code)}));
  }
  Marks missing(key);  // "D;k=..." has the key where the status would be
  EXPECT_EQ(all(missing, {osc("C" + K), osc("D" + K)}), (std::vector<Mark>{started(), ended("", 0)}));

  struct Command {
    std::string encoded;
    std::optional<std::string> command;
  };
  // The decoded command is cut at its first line break, trimmed of surrounding whitespace and
  // capped at 200 bytes. A command that ends up empty gives no command at all.
  for (const auto& [encoded, command] : std::vector<Command>{
           {"make%0Aecho%20two", "make"},
           {"%20%20spaced%20%0D%0A", "spaced"},
           {std::string(300, 'x'), std::string(200, 'x')},
           {"", std::nullopt},
           {"%20", std::nullopt},
       }) {
    SCOPED_TRACE(encoded);
    Marks one(key);
    EXPECT_EQ(all(one, {osc("C" + K + ";cmdline_url=" + encoded)}), std::vector<Mark>{started(command)});
  }
  Marks none(key);
  EXPECT_EQ(all(none, {osc("C" + K)}), std::vector<Mark>{started()});
}

TEST(Marks, AnEndWithoutAStartOnlyReportsTheFolder) {
  Marks marks(key);
  // The second D has no cwd and no open start, so it yields nothing.
  EXPECT_EQ(all(marks, {osc("D;0" + K + ";cwd=/start"), osc("D;0" + K)}), std::vector<Mark>{cwd("/start")});
}

TEST(Marks, ANewStartDropsTheOpenCapture) {
  Marks marks(key);
  // The second C discards the capture of "first"; the end carries only "second".
  EXPECT_EQ(all(marks, {osc("C" + K), "first", osc("C" + K), "second", osc("D;0" + K)}),
            (std::vector<Mark>{started(), started(), ended("second", 0)}));
}

TEST(Marks, HeldBytesBetweenChunks) {
  Marks marks(key);
  all(marks, {osc("C" + K)});
  // The start of a mark start is held back...
  EXPECT_TRUE(marks.feed("abc\x1b]13").empty());
  // The four bytes ESC ] 1 3 could begin a mark, so they are held back rather than captured.
  EXPECT_EQ(marks.pending(), 4u);
  // ...and is output when no mark follows.
  EXPECT_TRUE(marks.feed("x").empty());
  EXPECT_EQ(marks.pending(), 0u);
  // A mark cut just after "k=" completes with the next chunk.
  std::string end = osc("D;3" + K);
  // Cuts the mark right after "k=", inside the parameters.
  size_t cut = end.find("k=") + 2;
  EXPECT_TRUE(marks.feed(end.substr(0, cut)).empty());
  // The released bytes joined the capture before "x", so the end's output holds them in stream
  // order.
  EXPECT_EQ(marks.feed(end.substr(cut)), std::vector<Mark>{ended("abc\x1b]13x", 3)});
  // An ESC that ends a chunk may be the first byte of a terminator.
  Marks esc(key);
  std::string mark = osc("B" + K);
  // Everything except the final backslash of ESC backslash; the trailing ESC is held until the
  // next chunk.
  EXPECT_TRUE(esc.feed(mark.substr(0, mark.size() - 1)).empty());
  EXPECT_EQ(esc.feed(mark.substr(mark.size() - 1)), std::vector<Mark>{prompt()});
}

TEST(Marks, AMarkThatNeverEndsBecomesOutputPastItsBound) {
  Marks marks(key);
  all(marks, {osc("C" + K)});
  // The unfinished mark is longer than pending_limit, so the parser must give up holding it.
  std::string unfinished = "\x1b]133;D;0;k=" + std::string(Marks::pending_limit, 'z');
  for (size_t at = 0; at < unfinished.size(); at += 100) EXPECT_TRUE(marks.feed(unfinished.substr(at, 100)).empty());
  // At most one byte stays held once the bound is passed.
  EXPECT_LE(marks.pending(), 1u);
  // Scanning goes on: the next real mark counts, and the held bytes were output.
  EXPECT_EQ(marks.feed("tail" + osc("D;1" + K)), std::vector<Mark>{ended(unfinished + "tail", 1)});
}

TEST(Marks, HeldMarksAreNotSearchedAgain) {
  // Many small chunks of a long, unfinished mark: the work stays linear.
  Marks marks(key);
  // Just under the bound, so the whole body stays held until the BEL arrives.
  std::string body(Marks::pending_limit - 100, 'y');
  EXPECT_TRUE(marks.feed("\x1b]133;C" + K + ";cmdline_url=").empty());
  for (char c : body) marks.feed(std::string(1, c));
  // The command is cut to 200 bytes even after many one-byte feeds.
  EXPECT_EQ(marks.feed("\x07"), std::vector<Mark>{started(body.substr(0, 200))});
}

TEST(Marks, TheCaptureIsBounded) {
  Marks marks(key);
  all(marks, {osc("C" + K)});
  std::string output;
  // More than 3 MiB of numbered lines, fed in 64 KiB chunks while a start is open.
  for (size_t i = 0; output.size() < 3 * 1024 * 1024; ++i) output += "line " + std::to_string(i) + "\n";
  for (size_t at = 0; at < output.size(); at += 65536) marks.feed(output.substr(at, 65536));
  auto got = marks.feed(osc("D;0" + K));
  ASSERT_EQ(got.size(), 1u);
  const auto& end = std::get<Mark::Ended>(got[0].value);
  std::string head = output.substr(0, Marks::capture_head);
  // The 9 bytes are the "\r\n[...]\r\n" separator between head and tail.
  ASSERT_GE(end.output.size(), Marks::capture_head + 9);
  EXPECT_EQ(end.output.substr(0, Marks::capture_head), head);
  EXPECT_EQ(end.output.substr(Marks::capture_head, 9), "\r\n[...]\r\n");
  std::string tail = end.output.substr(Marks::capture_head + 9);
  EXPECT_GE(tail.size(), Marks::capture_tail);
  // The tail keeps at least capture_tail bytes and at most capture_limit minus capture_head bytes,
  // and it is the very end of the output.
  EXPECT_LE(tail.size(), Marks::capture_limit - Marks::capture_head);
  EXPECT_TRUE(output.ends_with(tail));
  // The next command starts uncut.
  EXPECT_EQ(all(marks, {osc("C" + K), "small", osc("D;0" + K)}), (std::vector<Mark>{started(), ended("small", 0)}));
}

TEST(Marks, ZshPartialLineMarkerIsNotOutput) {
  // One reverse-video '%' plus 79 spaces fills the 80-column line before "\r \r".
  std::string marker = "\x1b[7m%\x1b[27m" + std::string(79, ' ') + "\r \r";
  struct Case {
    std::string output;
    std::string kept;
  };
  // The marker is removed only at the end of the output. "50%\r \r" counts as a marker and leaves
  // "50", while "abc\r \r" has no marker character and stays whole.
  for (const auto& [output, kept] : std::vector<Case>{
           {"no newline" + marker, "no newline"},
           {"x\x1b[1m\x1b[7m#\x1b[27m\x1b[1m\x1b[0m" + std::string(10, ' ') + "\r \r", "x"},
           {"done\n", "done\n"},
           {"50%\r \r", "50"},
           {"abc\r \r", "abc\r \r"},
           {"%" + std::string(3, ' ') + "\r \r", ""},
       }) {
    Marks marks(key);
    EXPECT_EQ(all(marks, {osc("C" + K), output, osc("D;0" + K)}), (std::vector<Mark>{started(), ended(kept, 0)}));
  }
}

TEST(Decoded, PercentPairs) {
  // A '%' followed by two hex digits of either case becomes one byte; anything else is kept as
  // written, as "%2x", a lone "%" and "%4" show.
  EXPECT_EQ(decoded("%41%2x%"), "A%2x%");
  EXPECT_EQ(decoded("%2f%2F%25"), "//%");
  EXPECT_EQ(decoded("%+5"), "\x05");
  EXPECT_EQ(decoded("a%3Bb%0Ac%1B%07"), "a;b\nc\x1b\x07");
  EXPECT_EQ(decoded("%C3%A9t%C3%A9"), "été");
  // Bytes that do not form valid UTF-8 become U+FFFD.
  EXPECT_EQ(decoded("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(decoded("%4"), "%4");
}

}  // namespace
}  // namespace tillerd::integration
