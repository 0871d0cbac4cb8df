#include "integration/marks.hpp"

#include <cstring>

#include "line.hpp"
#include "text.hpp"

namespace tillerd::integration {
namespace {

constexpr std::string_view mark_start = "\x1b]133;";

// The longest end of `bytes` (at most 5 bytes) that begins a mark start.
size_t start_prefix(std::string_view bytes) {
  for (size_t len = std::min<size_t>(5, bytes.size()); len > 0; --len) {
    if (bytes.substr(bytes.size() - len) == mark_start.substr(0, len)) return len;
  }
  return 0;
}

size_t find_start(std::string_view buffer, size_t from) {
  while (from + mark_start.size() <= buffer.size()) {
    const void* esc = std::memchr(buffer.data() + from, 0x1B, buffer.size() - from);
    if (!esc) return std::string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(esc) - buffer.data());
    if (buffer.substr(at, mark_start.size()) == mark_start) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

size_t find_terminator(std::string_view buffer, size_t from) {
  for (size_t i = from; i < buffer.size(); ++i) {
    if (buffer[i] == 0x07 || buffer[i] == 0x1B) return i;
  }
  return std::string_view::npos;
}

int32_t exit_code(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    if (value > int64_t{1} << 31) return 0;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return 0;
  return static_cast<int32_t>(value);
}

// zsh marks a last line without a line feed with a "%" (or "#") in reverse
// video, blanks, and carriage return, blank, carriage return; that marker is
// not the command's output.
void clean_end(std::string& output) {
  if (!output.ends_with("\r \r")) return;
  size_t i = output.size() - 3;
  while (i > 0 && output[i - 1] == ' ') --i;
  auto sgr_before = [&](size_t end) -> size_t {
    // The start of an SGR sequence ending just before `end`, or npos.
    if (end < 2 || output[end - 1] != 'm') return std::string::npos;
    size_t esc = output.rfind('\x1b', end - 2);
    if (esc == std::string::npos || esc + 1 >= output.size() || output[esc + 1] != '[') return std::string::npos;
    return esc;
  };
  for (size_t start; (start = sgr_before(i)) != std::string::npos;) i = start;
  if (i == 0 || (output[i - 1] != '%' && output[i - 1] != '#')) return;
  size_t cut = i - 1;
  for (size_t start; (start = sgr_before(cut)) != std::string::npos;) cut = start;
  output.resize(cut);
}

}  // namespace

std::vector<Mark> Marks::feed(std::string_view bytes) {
  std::vector<Mark> marks;
  if (!complete_start(bytes)) return marks;
  if (!end_held(bytes, marks)) return marks;
  scan(bytes, marks);
  return marks;
}

// The start of a mark start held from the last chunk is completed from the
// front of `bytes`, or turns out to be output. False while it is still
// unfinished.
bool Marks::complete_start(std::string_view& bytes) {
  if (pending_.empty() || pending_.size() >= mark_start.size()) return true;
  size_t need = mark_start.size() - pending_.size();
  std::string_view more = bytes.substr(0, need);
  if (!mark_start.starts_with(pending_) || !mark_start.substr(pending_.size()).starts_with(more)) {
    output(pending_);
    pending_.clear();
    return true;
  }
  pending_.append(more);
  bytes.remove_prefix(more.size());
  return pending_.size() == mark_start.size();
}

// A held mark waiting for its terminator: only the new bytes are searched.
// False while it still waits.
bool Marks::end_held(std::string_view& bytes, std::vector<Mark>& marks) {
  if (pending_.empty()) return true;
  if (bytes.empty()) return false;
  size_t after = held_end(bytes);
  if (after == std::string_view::npos) {
    hold_more(bytes);
    return false;
  }
  std::string raw = std::move(pending_);
  pending_.clear();
  raw.append(bytes.substr(0, after));
  size_t terminator = raw.back() == 0x07 && raw[raw.size() - 2] != 0x1B ? raw.size() - 1 : raw.size() - 2;
  mark(raw, std::string_view(raw).substr(mark_start.size(), terminator - mark_start.size()), marks);
  bytes.remove_prefix(after);
  return true;
}

// Where the held mark ends in `bytes` (just past its terminator), or npos.
size_t Marks::held_end(std::string_view bytes) const {
  if (pending_.back() == 0x1B) return 1;
  size_t end = find_terminator(bytes, 0);
  if (end == std::string_view::npos) return end;
  if (bytes[end] == 0x07) return end + 1;
  return end + 1 < bytes.size() ? end + 2 : std::string_view::npos;
}

// The held mark goes on waiting with `bytes`, unless it grows too long.
void Marks::hold_more(std::string_view bytes) {
  if (pending_.size() + bytes.size() <= pending_limit) {
    pending_.append(bytes);
    return;
  }
  // A mark that never ends: its bytes are output. Only a last ESC may still
  // begin a real mark; nothing before it holds one.
  std::string held = std::move(pending_);
  pending_.clear();
  held.append(bytes);
  size_t keep = held.back() == 0x1B ? 1 : 0;
  output(std::string_view(held).substr(0, held.size() - keep));
  pending_.assign(held.substr(held.size() - keep));
}

// Output and whole marks, up to an unfinished mark or mark start at the end,
// which is held for the next chunk.
void Marks::scan(std::string_view bytes, std::vector<Mark>& marks) {
  size_t pos = 0;
  while (true) {
    size_t start = find_start(bytes, pos);
    if (start == std::string_view::npos) {
      size_t keep = start_prefix(bytes.substr(pos));
      output(bytes.substr(pos, bytes.size() - keep - pos));
      pending_.assign(bytes.substr(bytes.size() - keep));
      return;
    }
    output(bytes.substr(pos, start - pos));
    size_t end = find_terminator(bytes, start + mark_start.size());
    if (end == std::string_view::npos || (bytes[end] == 0x1B && end + 1 == bytes.size())) {
      hold_unfinished(bytes.substr(start), end != std::string_view::npos);
      return;
    }
    size_t after = bytes[end] == 0x07 ? end + 1 : end + 2;
    std::string_view parameters = bytes.substr(start + mark_start.size(), end - start - mark_start.size());
    mark(bytes.substr(start, after - start), parameters, marks);
    pos = after;
  }
}

// A mark whose terminator has not come (or whose last ESC is all there is of
// it) is held, unless it is already too long to be one.
void Marks::hold_unfinished(std::string_view unfinished, bool ends_in_escape) {
  if (unfinished.size() > pending_limit) {
    size_t keep = ends_in_escape ? 1 : 0;
    output(unfinished.substr(0, unfinished.size() - keep));
    pending_.assign(unfinished.substr(unfinished.size() - keep));
    return;
  }
  pending_.assign(unfinished);
}

void Marks::output(std::string_view bytes) {
  if (!capture_ || bytes.empty()) return;
  capture_->append(bytes);
  if (capture_->size() > capture_limit) {
    capture_->erase(capture_head, capture_->size() - capture_head - capture_tail);
    cut_ = true;
  }
}

void Marks::mark(std::string_view raw, std::string_view parameters, std::vector<Mark>& marks) {
  std::string text = text::lossy(parameters);
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  while (true) {
    auto semicolon = rest.find(';');
    pieces.push_back(rest.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  bool proven = false;
  if (key_) {
    for (size_t i = 1; i < pieces.size(); ++i) {
      if (pieces[i].size() == key_->size() + 2 && pieces[i].starts_with("k=") && pieces[i].substr(2) == *key_) {
        proven = true;
      }
    }
  }
  if (!proven) {
    output(raw);
    return;
  }
  if (pieces[0].size() != 1) return;
  auto parameter = [&](std::string_view prefix) -> std::optional<std::string_view> {
    for (size_t i = 1; i < pieces.size(); ++i) {
      if (pieces[i].starts_with(prefix)) return pieces[i].substr(prefix.size());
    }
    return std::nullopt;
  };
  switch (pieces[0][0]) {
    case 'B':
      marks.push_back({Mark::Prompt{}});
      break;
    case 'C': {
      capture_.emplace();
      cut_ = false;
      std::optional<std::string> command;
      if (auto encoded = parameter("cmdline_url=")) {
        std::string line = decoded(*encoded);
        std::string_view first = line;
        if (auto feed = first.find('\n'); feed != std::string_view::npos) first = first.substr(0, feed);
        if (first.ends_with('\r')) first.remove_suffix(1);
        std::string_view cut = tillerd::first_characters(tillerd::trimmed(first), 200);
        if (!cut.empty()) command = std::string(cut);
      }
      marks.push_back({Mark::Started{std::move(command)}});
      break;
    }
    case 'D': {
      int32_t code = pieces.size() > 1 ? exit_code(pieces[1]) : 0;
      if (auto folder = parameter("cwd=")) marks.push_back({Mark::Cwd{decoded(*folder)}});
      if (capture_) {
        std::string out = std::move(*capture_);
        capture_.reset();
        clean_end(out);
        if (cut_) out.insert(capture_head, "\r\n[...]\r\n");
        cut_ = false;
        marks.push_back({Mark::Ended{std::move(out), code}});
      }
      break;
    }
    default:
      break;
  }
}

std::string decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      char a = text[i + 1], b = text[i + 2];
      int low = hex(b);
      int value = -1;
      if (low >= 0 && hex(a) >= 0) value = hex(a) * 16 + low;
      if (low >= 0 && a == '+') value = low;
      if (value >= 0) {
        bytes += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return text::lossy(bytes);
}

}  // namespace tillerd::integration
