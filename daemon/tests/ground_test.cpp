// The shared ground: error forms, log lines, JSON output and records, text codecs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>

#include "channel.hpp"
#include "error.hpp"
#include "json.hpp"
#include "line.hpp"
#include "log.hpp"
#include "record.hpp"
#include "text.hpp"

namespace tillerd {
namespace {

// An error's context forms a chain. The short form joins the messages with ": ". The long form
// puts the outermost message first, then the causes under "Caused by:".
TEST(ErrorForms, LongAndShort) {
  Error alone("no luck");
  EXPECT_EQ(alone.long_form(), "no luck");
  EXPECT_EQ(alone.short_form(), "no luck");

  auto one = Error("No such file or directory").context("couldn't read /x");
  EXPECT_EQ(one.long_form(), "couldn't read /x\n\nCaused by:\n    No such file or directory");
  EXPECT_EQ(one.short_form(), "couldn't read /x: No such file or directory");

  // With two or more causes each is numbered from 0, and the continuation lines of a cause are
  // indented to line up under its text.
  auto three = Error("root\nsecond line").context("middle").context("top");
  EXPECT_EQ(three.long_form(),
            "top\n\nCaused by:\n"
            "    0: middle\n"
            "    1: root\n"
            "       second line");
  EXPECT_EQ(three.short_form(), "top: middle: root\nsecond line");

  // A single cause is not numbered, and each of its lines is indented by four spaces.
  auto multi = Error("a\nb").context("outer");
  EXPECT_EQ(multi.long_form(), "outer\n\nCaused by:\n    a\n    b");
}

TEST(ErrorForms, ResultCarriesContext) {
  Result<int> failed = Error("inner");
  // context on a failed Result wraps its error; on a Result with a value, as fine shows below, the
  // value passes through unchanged.
  auto wrapped = std::move(failed).context("outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().short_form(), "outer: inner");
  Result<int> fine = 4;
  EXPECT_EQ(*std::move(fine).context("unused"), 4);
}

TEST(LogLine, PlainAndColoured) {
  auto plain = log::line(log::Level::info, log::target::linked, "connected", false);
  // A plain line is a UTC timestamp in brackets, the level padded to five characters, the target,
  // then the message with a final line feed.
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  tillerd::linked\] connected\n)")))
      << plain;
  auto warn = log::line(log::Level::warn, log::target::held, "two\nlines", false);
  // Continuation lines of a message are indented by four spaces.
  EXPECT_TRUE(std::regex_match(warn, std::regex(R"(\[\S+ WARN  tillerd::held\] two\n    lines\n)"))) << warn;
  auto error = log::line(log::Level::error, log::target::surfaces, "bad", true);
  // In colour, the brackets are grey (SGR 90) and the level has its own colour, with a reset after
  // each coloured piece.
  EXPECT_TRUE(std::regex_match(
      error, std::regex("\x1b\\[90m\\[\x1b\\[0m\\S+ \x1b\\[1;31mERROR\x1b\\[0m tillerd::surfaces\x1b\\[90m\\]\x1b\\[0m bad\n")))
      << error;
  auto debug = log::line(log::Level::debug, log::target::linked, "d", true);
  EXPECT_NE(debug.find("\x1b[34mDEBUG\x1b[0m"), std::string::npos);
  auto trace = log::line(log::Level::trace, log::target::linked, "t", true);
  EXPECT_NE(trace.find("\x1b[36mTRACE\x1b[0m"), std::string::npos);
}

TEST(LogFilter, LevelsAndModuleDirectives) {
  struct Case {
    std::string filter;
    log::Level level;
    std::string_view target;
    bool enabled;
  };
  // An empty filter means info; level names ignore case; "off" turns everything off. A module
  // directive beats the default, and the more specific target wins. A bare module name enables
  // every level for it, a directive that cannot be read is skipped, and spaces and tabs around the
  // parts are ignored.
  const std::vector<Case> cases = {
      {"", log::Level::info, log::target::linked, true},
      {"", log::Level::debug, log::target::linked, false},
      {"info", log::Level::warn, log::target::held, true},
      {"warn", log::Level::info, log::target::held, false},
      {"debug", log::Level::debug, log::target::surfaces, true},
      {"TRACE", log::Level::trace, log::target::surfaces, true},
      {"off", log::Level::error, log::target::linked, false},
      {"warn,tillerd::held=trace", log::Level::trace, log::target::held, true},
      {"warn,tillerd::held=trace", log::Level::info, log::target::linked, false},
      {"tillerd=debug,tillerd::linked=error", log::Level::warn, log::target::linked, false},
      {"tillerd=debug,tillerd::linked=error", log::Level::debug, log::target::surfaces, true},
      {"tillerd::held=debug", log::Level::error, log::target::linked, false},
      {"tillerd::held", log::Level::trace, log::target::held, true},
      {"nonsense=loud,info", log::Level::info, log::target::linked, true},
      {" warn , tillerd::held = trace\t", log::Level::trace, log::target::held, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " " + std::string(c.target));
    log::configure(c.filter, "never", false);
    EXPECT_EQ(log::enabled(c.level, c.target), c.enabled);
  }
  // Puts logging back to info so that the last case's filter does not carry over into later tests.
  log::configure("info", "never", false);
}

// Bounded, values that measure something wait for room (one larger than
// the limit goes alone), those that measure nothing never wait, and closing
// lets a waiting sender go while what was sent can still be received.
TEST(Channel, BoundedByWhatItsValuesMeasure) {
  using namespace std::chrono_literals;
  // The limit is 4, measured in bytes: "abc" takes 3 and "" takes 0, so "de" would make 5 and must
  // wait. queued() reports the measured total, 3, not the number of values.
  Channel<std::string> channel(4, [](const std::string& value) { return value.size(); });
  EXPECT_TRUE(channel.send("abc"));
  EXPECT_TRUE(channel.send(""));
  auto waiting = std::async(std::launch::async, [&] { return channel.send("de"); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "no room, yet it did not wait";
  EXPECT_EQ(channel.queued(), 3u);
  EXPECT_EQ(channel.receive(), "abc");
  // Receiving "abc" leaves 0 + 2 = 2 once the waiting "de" goes in.
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(channel.queued(), 2u);
  EXPECT_EQ(channel.drain(), (std::deque<std::string>{"", "de"}));

  // A 14-byte value goes into the empty channel alone, even though it is over the limit; the next
  // send then waits until close releases it with false.
  EXPECT_TRUE(channel.send("more than four"));
  waiting = std::async(std::launch::async, [&] { return channel.send("x"); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "no room, yet it did not wait";
  channel.close();
  EXPECT_FALSE(waiting.get());
  // Closing does not drop what was queued; only when the channel is empty does receive give
  // nullopt.
  EXPECT_EQ(channel.receive(), "more than four");
  EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(JsonOutput, SortedCompactPrettyAndNeverThrows) {
  Json value = {{"b", 1}, {"a", {{"y", "x"}, {"c", nullptr}}}, {"bad", std::string("o\xffk")}};
  // Keys are sorted at every level, invalid UTF-8 is written as U+FFFD (bytes EF BF BD), non-ASCII
  // characters stay raw, and control characters are escaped.
  EXPECT_EQ(json::compact(value), "{\"a\":{\"c\":null,\"y\":\"x\"},\"b\":1,\"bad\":\"o\xEF\xBF\xBDk\"}");
  EXPECT_EQ(json::compact(Json{{"s", "ü\n"}}), "{\"s\":\"ü\\n\"}");
  EXPECT_EQ(json::pretty(Json{{"b", Json::array({1})}, {"a", 2}}), "{\n  \"a\": 2,\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JsonParse, KeepsTheLastOfARepeatedKeyAndNotesIt) {
  auto repeated = json::parse("{\"a\": 1,\n \"a\": 2, \"b\": {\"x\": [1], \"x\": {\"y\": 0}, \"x\": 3}}");
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_EQ(*repeated, (Json{{"a", 2}, {"b", {{"x", 3}}}}));
  ASSERT_EQ(json::repeated(*repeated).size(), 1u);
  EXPECT_EQ(json::repeated(*repeated)[0].key, "a");
  EXPECT_EQ(json::repeated(*repeated)[0].line, 2u);
  EXPECT_EQ(json::repeated(*repeated)[0].column, 4u);
  // Noted once however often it came, in the object that held it, and
  // kept by copies.
  Json inner = (*repeated)["b"];
  ASSERT_EQ(json::repeated(inner).size(), 1u);
  EXPECT_EQ(json::repeated(inner)[0].key, "x");
  EXPECT_TRUE(json::repeated(Json{{"a", 1}}).empty());
  EXPECT_TRUE(json::repeated(Json(5)).empty());

  // Written back with the key twice, so the next reader sees the repeat.
  std::string written = json::compact(*repeated);
  // Compact output writes a noted key twice, so parsing it again notes the same repeat, also when
  // the object sits inside an array.
  EXPECT_EQ(written, R"({"a":2,"a":2,"b":{"x":3,"x":3}})");
  auto again = json::parse(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::compact(*again), written);
  EXPECT_EQ(json::compact(Json::array({*repeated, 1})), "[" + written + ",1]");
}

TEST(JsonParse, RefusesDeepNestingAndTrailingText) {
  EXPECT_TRUE(json::parse(R"( {"a": {"b": 1, "c": [1, {"b": 2}]}} )"));
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // json::deepest is the default depth limit. 513 brackets fail at column 513, the first bracket
  // past the limit.
  auto deepest = json::parse(nested(json::deepest));
  ASSERT_TRUE(deepest) << deepest.error().message();
  EXPECT_EQ(json::compact(*deepest), nested(json::deepest));
  auto deeper = json::parse(nested(json::deepest + 1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "nested deeper than 512 levels at line 1 column 513");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  // 100000 nested objects must be refused with the same depth message.
  auto very_deep = json::parse(objects + "1" + std::string(100000, '}'));
  ASSERT_FALSE(very_deep);
  EXPECT_TRUE(very_deep.error().message().starts_with("nested deeper than 512 levels")) << very_deep.error().message();
  // A second argument sets a different depth limit.
  EXPECT_TRUE(json::parse(nested(20), 20));
  EXPECT_FALSE(json::parse(nested(21), 20));

  auto trailing = json::parse("{} x");
  ASSERT_FALSE(trailing);
  // Text after the value is refused with its position; an empty input is refused too.
  EXPECT_NE(trailing.error().message().find("line 1, column 4"), std::string::npos) << trailing.error().message();
  EXPECT_FALSE(json::parse(""));
}

TEST(JsonPointer, FindsOrGivesNull) {
  Json v = {{"_meta", {{"actor", "ann"}}}, {"list", {1, 2}}};
  // Array elements are reached by index; a missing key, an index that is not a number, or a
  // pointer without a leading slash gives null.
  EXPECT_EQ(json::at_pointer(v, "/_meta/actor"), "ann");
  EXPECT_EQ(json::at_pointer(v, "/list/1"), 2);
  EXPECT_TRUE(json::at_pointer(v, "/list/x").is_null());
  EXPECT_TRUE(json::at_pointer(v, "/nothing/here").is_null());
  EXPECT_TRUE(json::at_pointer(v, "no-slash").is_null());
}

// timeout carries false, and input without it reads, so false marks the field as not required; the
// shape's name appears in the refusals.
const record::Shape bash_shape{
    "struct BashInput", {{"command", record::Kind::text}, {"timeout", record::Kind::u64, false}}};

TEST(Records, ReadWithTheReadersWording) {
  struct Case {
    std::string input;
    std::string error;  // empty: reads
  };
  // Unknown keys are ignored and null counts as absent for timeout. In the array form fields go by
  // position and both are needed. The wording names the kind of the value that was found and the
  // kind that was expected.
  const std::vector<Case> cases = {
      {R"({"command": "ls"})", ""},
      {R"({"command": "ls", "timeout": null, "other": 1})", ""},
      {R"(["ls", 5])", ""},
      {R"(["ls", null])", ""},
      {R"({})", "missing field `command`"},
      {R"({"command": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"command": "ls", "timeout": "5"})", "invalid type: string \"5\", expected u64"},
      {R"({"command": "ls", "timeout": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"command": "ls", "timeout": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"command": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"command": []})", "invalid type: sequence, expected a string"},
      {R"(["ls"])", "invalid length 1, expected struct BashInput with 2 elements"},
      {R"(["ls", 1, 2])", "invalid length 3, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct BashInput"},
      {R"("ls")", "invalid type: string \"ls\", expected struct BashInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto fields = record::read(Json::parse(c.input), bash_shape);
    if (c.error.empty()) {
      ASSERT_TRUE(fields) << fields.error().message();
      EXPECT_EQ(fields->text("command"), "ls");
    } else {
      ASSERT_FALSE(fields);
      EXPECT_EQ(fields.error().message(), c.error);
    }
  }
}

TEST(Records, StrictShapesAndTextPositions) {
  // With the two extra true flags, an unknown field is refused with the list of known ones, and
  // u16 values are checked against their range.
  record::Shape strict{"struct CloseInput", {{"terminal", record::Kind::text}, {"size", record::Kind::u16, false}},
                       true, true};
  auto unknown = record::read(Json{{"terminal", "t1"}, {"x", 1}}, strict);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown field `x`, expected `terminal` or `size`");
  auto big = record::read(Json{{"terminal", "t1"}, {"size", 70000}}, strict);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid value: integer `70000`, expected u16");

  // Parsed from text, a repeated field is refused with its position, here the key's closing quote
  // at column 26.
  auto repeated = record::parse("{\"command\": \"a\", \"command\": \"b\"}", bash_shape);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "duplicate field `command` at line 1 column 26");
  // Read from a value, a repeated field is refused wherever the value went
  // since; a repeated key that is no field is ignored like any unknown key.
  auto value = json::parse(R"({"command": "a", "timeout": 1, "timeout": 2})");
  ASSERT_TRUE(value);
  // The repeat is found on a copy, because the note travels with copies of the value.
  Json copy = *value;
  auto from_value = record::read(copy, bash_shape);
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().message(), "duplicate field `timeout`");
  auto unknown_twice = json::parse(R"({"command": "a", "other": 1, "other": 2})");
  ASSERT_TRUE(unknown_twice);
  EXPECT_TRUE(record::read(*unknown_twice, bash_shape));
  auto missing = record::parse("{\n  \"timeout\": 1\n}\n", bash_shape);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `command` at line 3 column 1");
}

TEST(Text, LossyReplacesEachMaximalInvalidSubpart) {
  // A sequence cut short becomes a single U+FFFD, whether it ends the input or another character
  // follows it. Bytes that cannot start a valid sequence, such as an overlong lead, a surrogate or
  // anything past U+10FFFF, each become their own U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xe2\x82", "\uFFFD"},                      // cut off at the end: one subpart
      {"\xe2\x82x", "\uFFFDx"},                    // cut off before another character
      {"\xf0\x80\x80", "\uFFFD\uFFFD\uFFFD"},      // overlong lead: each byte alone
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},      // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},
      {"\xf0\x9f\x98", "\uFFFD"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(text::lossy(in), out);
    // valid_utf8 is true exactly when lossy would change nothing.
    EXPECT_EQ(text::valid_utf8(in), in == out);
  }
  // complete_prefix leaves out only a valid but unfinished sequence at the end; a byte that is
  // invalid outright, such as 0xFF, is counted as part of the prefix.
  EXPECT_EQ(text::complete_prefix("ab\xf0\x9f\x98"), 2u);
  EXPECT_EQ(text::complete_prefix("ab\xf0\x9f\x98\x80"), 6u);
  EXPECT_EQ(text::complete_prefix("ab\xff"), 3u);
}

// Unicode white space goes from valid UTF-8; its ASCII part alone from any
// bytes, which are never read as more than they are.
TEST(Text, TrimmingTakesTheWhiteSpaceAsked) {
  struct Case {
    std::string text;
    White white;
    std::string both, end;
  };
  const std::string nbsp = "\u00A0", ideographic = "\u3000";
  // ASCII trimming takes only the six ASCII white-space characters and leaves the bytes between
  // them whole, even when they are broken UTF-8. Unicode trimming also takes characters such as
  // the no-break space and the ideographic space.
  const std::vector<Case> cases = {
      {"", White::unicode, "", ""},
      {" \t\n\v\f\r ", White::ascii, "", ""},
      {" \t a b \r\n", White::ascii, "a b", " \t a b"},
      {nbsp + " é " + ideographic, White::unicode, "é", nbsp + " é"},
      {nbsp + " é " + ideographic, White::ascii, nbsp + " é " + ideographic, nbsp + " é " + ideographic},
      {" \xff\xc3 ", White::ascii, "\xff\xc3", " \xff\xc3"},
      {"\xe3\x80 ", White::ascii, "\xe3\x80", "\xe3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trimmed(c.text, c.white), c.both);
    EXPECT_EQ(trimmed_end(c.text, c.white), c.end);
  }
}

TEST(Text, Base64IsStandardAndStrict) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [raw, coded] : pairs) {
    EXPECT_EQ(text::base64(raw), coded);
    auto decoded = text::unbase64(coded);
    ASSERT_TRUE(decoded) << coded;
    EXPECT_EQ(*decoded, raw);
  }
  // Refused: missing padding, stray low bits in the last symbol, padding in the middle, line
  // feeds, and the URL-safe "-" and "_".
  for (std::string bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v\n", "Z-8=", "Zm_v", "Z===", "Zg=a", "===="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(text::unbase64(bad));
  }
}

// What a refusal names: the first symbol outside the alphabet, a length
// that leaves a lone symbol, wrong padding, or stray bits in the last symbol.
TEST(Text, Base64RefusalsSayWhatIsWrong) {
  struct Case {
    std::string data, expected;
  };
  // Offsets count symbols from 0 and a symbol is given as its byte value in decimal; "QR==" fails
  // because R leaves bits set that the single decoded byte cannot hold.
  std::vector<Case> cases = {
      {"", "ok: "},
      {"QUJD", "ok: ABC"},
      {"QUI=", "ok: AB"},
      {"QQ==", "ok: A"},
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"Q", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QU JD", "Invalid symbol 32, offset 2."},
      {"QUJ-", "Invalid symbol 45, offset 3."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QUJ==", "Invalid symbol 61, offset 3."},
  };
  for (const auto& c : cases) {
    auto out = text::unbase64(c.data);
    EXPECT_EQ(out.ok() ? "ok: " + *out : out.error().short_form(), c.expected) << c.data;
  }
}

}  // namespace
}  // namespace tillerd
