// The checks run in a fixed order, and the first failure names the reason.
// Two ways of taking a key's occurrences are used: every occurrence (for the
// limits), and the last "usable" value (for what the report says).
#include "emulator/program_report.hpp"

#include <array>
#include <optional>
#include <vector>

#include "line.hpp"
#include "text.hpp"

namespace tillerd::emulator {
namespace {

// The failure kinds; a rejection's warning ends with the kind's name, as in "err=error.TooLong".
enum class Reason { TooLong, InvalidId, InvalidText, InvalidState };

const char* name(Reason reason) {
  switch (reason) {
    case Reason::TooLong: return "TooLong";
    case Reason::InvalidId: return "InvalidId";
    case Reason::InvalidText: return "InvalidText";
    case Reason::InvalidState: return "InvalidState";
  }
  return "";
}

struct Option {
  std::string_view key;
  std::string_view value;
};

// The characters of one name: ASCII letters, digits, "_", ".", "+" and "-". Each part of an id and
// the "app" value must consist of these alone.
bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '+' || c == '-';
}

// Adds ",", "/" and "=" to the name characters, so that a usable value can be an id with slashes,
// a list, or base64 with its "=" padding.
bool usable_char(char c) { return name_char(c) || c == ',' || c == '/' || c == '='; }

// An empty value is usable, since the loop finds no character to refuse.
bool usable(std::string_view value) {
  for (char c : value) {
    if (!usable_char(c)) return false;
  }
  return true;
}

// Unlike usable(), an empty value is not a name.
bool single_name(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (!name_char(c)) return false;
  }
  return true;
}

// Pieces with "=", split at the first one, key and value trimmed.
std::vector<Option> options(std::string_view payload) {
  // Pieces are split at ":"; a piece without "=" is dropped, and one with several splits at the
  // first. For example, "state=done:msg:a=b=c" gives state="done" and a="b=c".
  std::vector<Option> out;
  size_t start = 0;
  // The "<=" also visits the empty piece after a trailing ":"; start then passes the size and the
  // loop ends.
  while (start <= payload.size()) {
    size_t end = payload.find(':', start);
    if (end == std::string_view::npos) end = payload.size();
    std::string_view piece = payload.substr(start, end - start);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      out.push_back({trimmed(piece.substr(0, eq), White::ascii), trimmed(piece.substr(eq + 1), White::ascii)});
    }
    start = end + 1;
  }
  return out;
}

// A later usable occurrence replaces an earlier one, and unusable ones are skipped. For example,
// "state=done:state=d!ne" reads as "done".
std::optional<std::string_view> last_usable(const std::vector<Option>& all, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& option : all) {
    if (option.key == key && usable(option.value)) found = option.value;
  }
  return found;
}

// When failure is set, bytes is empty.
struct Decoded {
  std::optional<Reason> failure;
  std::string bytes;
};

// Base64 with padding when the value ends with "=", without otherwise; the
// result must be at most 2048 bytes of UTF-8 without control characters.
Decoded decode(std::string_view value) {
  // For example, unpadded "aGk" (3 symbols) gets one "=" and is decoded as "aGk="; an unpadded
  // length of 5 leaves a lone symbol and is refused.
  bool padded = value.ends_with('=');
  // Unpadded, a length that leaves a lone symbol is no base64.
  if (!padded && value.size() % 4 == 1) return {Reason::InvalidText, {}};
  std::string coded(value);
  // Pads up to the next multiple of 4: 6 symbols get 2 "=", 8 get none.
  if (!padded) coded.append((4 - value.size() % 4) % 4, '=');
  auto bytes = text::unbase64(coded);
  if (!bytes) return {Reason::InvalidText, {}};
  // The length is checked before the text is kept anywhere of fixed size.
  if (bytes->size() > 2048) return {Reason::TooLong, {}};
  if (!text::valid_utf8(*bytes)) return {Reason::InvalidText, {}};
  // The bytes are already valid UTF-8 here, so a byte of 0x80 or more is part of a multi-byte
  // character and only the C1 range needs its own check.
  for (size_t i = 0; i < bytes->size(); ++i) {
    auto c = static_cast<unsigned char>((*bytes)[i]);
    if (c < 0x20 || c == 0x7F) return {Reason::InvalidText, {}};
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < bytes->size()) {
      auto next = static_cast<unsigned char>((*bytes)[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return {Reason::InvalidText, {}};
    }
  }
  return {std::nullopt, std::move(*bytes)};
}

// The whole id is at most 128 bytes, split at "/" into at most 8 parts, each at most 32 bytes and
// a non-empty name. "a//b" or a leading "/" makes an empty part, which is InvalidId. Within a part
// the length is checked first, so a 33-byte part is TooLong even if its characters are not name
// characters.
std::optional<Reason> check_id(std::string_view id) {
  if (id.size() > 128) return Reason::TooLong;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = id.find('/', start);
    // With no further "/", npos takes the rest of the id as the last part.
    parts.push_back(id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() > 8) return Reason::TooLong;
  for (auto part : parts) {
    if (part.size() > 32) return Reason::TooLong;
    if (!single_name(part)) return Reason::InvalidId;
  }
  return std::nullopt;
}

// The states a report may name; matching is exact, with no change of case.
constexpr std::array states = {ProgramState::idle, ProgramState::working, ProgramState::done,
                               ProgramState::blocked, ProgramState::error, ProgramState::clear};
// "none" is not listed, so a blocked report's kind can only be one of these three or stay none.
constexpr std::array kinds = {ProgramKind::permission, ProgramKind::question, ProgramKind::auth};

// Digits only, at most 100 at every step; nothing otherwise.
uint8_t progress_of(std::string_view value) {
  if (value.empty()) return 255;
  unsigned number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 255;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 100) return 255;
  }
  return static_cast<uint8_t>(number);
}

ProgramReading rejected(Reason reason) {
  return ProgramRejection{std::string("invalid OSC 7501 report err=error.") + name(reason)};
}

}  // namespace

std::string_view name(ProgramState state) {
  switch (state) {
    case ProgramState::idle: return "idle";
    case ProgramState::working: return "working";
    case ProgramState::done: return "done";
    case ProgramState::blocked: return "blocked";
    case ProgramState::error: return "error";
    case ProgramState::clear: return "clear";
  }
  return "";
}

std::string_view name(ProgramKind kind) {
  switch (kind) {
    case ProgramKind::none: return "";
    case ProgramKind::permission: return "permission";
    case ProgramKind::question: return "question";
    case ProgramKind::auth: return "auth";
  }
  return "";
}

// Limits apply to every occurrence of a key, usable or not, while the report reads only the last
// usable one; so a long unusable "title" still rejects the whole sequence.
ProgramReading read_program_report(std::string_view payload) {
  if (payload.size() > program_report_limit) {
    return ProgramRejection{"OSC 7501 sequence too long len=" + std::to_string(payload.size())};
  }
  // Only the exact payload "?" is a query; anything else is read as a report.
  if (payload == "?") return ProgramQuery{};

  auto all = options(payload);
  for (const auto& option : all) {
    // This holds for every key, known or not.
    if (option.key.size() > 16) return rejected(Reason::TooLong);
  }
  for (const auto& option : all) {
    if (option.key != "id") continue;
    // Every "id" occurrence is checked, so even an unusable one such as "id=a!b" rejects the
    // report as InvalidId.
    if (auto failure = check_id(option.value)) return rejected(*failure);
  }
  struct Limit {
    std::string_view key;
    size_t max;
  };
  // The limits are on the encoded text: 256 base64 symbols decode to at most 192 bytes, and
  // decode() caps a message at 2048 bytes.
  for (auto [key, max] : {Limit{"app", 32}, Limit{"title", 256}, Limit{"msg", 2732}}) {
    for (const auto& option : all) {
      if (option.key == key && option.value.size() > max) return rejected(Reason::TooLong);
    }
  }
  std::string title, message;
  // Title and message are decoded before the state is read, so a bad title rejects the sequence
  // even when the state is missing too.
  if (auto value = last_usable(all, "title")) {
    auto decoded = decode(*value);
    if (decoded.failure) return rejected(*decoded.failure);
    if (decoded.bytes.size() > 192) return rejected(Reason::TooLong);
    title = std::move(decoded.bytes);
  }
  if (auto value = last_usable(all, "msg")) {
    auto decoded = decode(*value);
    if (decoded.failure) return rejected(*decoded.failure);
    message = std::move(decoded.bytes);
  }
  std::optional<ProgramState> state;
  if (auto said = last_usable(all, "state")) {
    for (auto known : states) {
      if (*said == name(known)) state = known;
    }
  }
  // A missing state, or one that matches no name, rejects the report.
  if (!state) return rejected(Reason::InvalidState);

  ProgramReport report;
  report.state = *state;
  // The kind is read only for a blocked program; any other state keeps none.
  if (report.state == ProgramState::blocked) {
    if (auto kind = last_usable(all, "kind")) {
      for (auto known : kinds) {
        if (*kind == name(known)) report.kind = known;
      }
    }
  }
  // Progress is kept only while working or blocked; otherwise it stays 255.
  if (report.state == ProgramState::working || report.state == ProgramState::blocked) {
    if (auto progress = last_usable(all, "progress")) report.progress = progress_of(*progress);
  }
  // Any id here has already passed check_id, since every occurrence was checked above.
  if (auto id = last_usable(all, "id")) report.id = *id;
  // An "app" that is not a single name is left out instead of rejecting the report.
  if (auto app = last_usable(all, "app"); app && single_name(*app)) report.app = *app;
  report.title = std::move(title);
  report.message = std::move(message);
  return report;
}

// The lists match the names that name() gives for the states and the kinds.
std::string program_query_answer(bool string_terminator) {
  std::string answer = "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth";
  answer += string_terminator ? "\x1b\\" : "\x07";
  return answer;
}

}  // namespace tillerd::emulator
