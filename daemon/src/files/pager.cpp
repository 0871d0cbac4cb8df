/*
 * Pages a text file fed in pieces: add splits each piece at line feeds, keeps only the lines
 * shown() admits, and cuts each kept line at line_chars characters; finish closes a last line that
 * has no line feed and notes how many lines remain. A carriage return is held in cr_ until the
 * next byte, so the CR of a CR LF pair is dropped even when the pair is split across two pieces.
 */
#include "files/pager.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace tillerd::files {

Pager::Pager(std::optional<uint64_t> offset, std::optional<uint64_t> limit)
    : start_(offset && *offset > 1 ? *offset : 1), limit_(limit ? std::max<uint64_t>(*limit, 1) : page_lines) {}

void Pager::push(char c) {
  if (cut_) return;
  // Only bytes that are not UTF-8 continuation bytes count as characters, so a line is cut at a
  // character boundary.
  if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
    if (chars_ == line_chars) {
      cut_ = true;
      return;
    }
    ++chars_;
  }
  current_ += c;
}

void Pager::end_line() {
  if (shown()) {
    out_ += fmt::format("{:>6}\t{}{}\n", line_, current_, cut_ ? "\u2026 (line cut)" : "");
  }
  current_.clear();
  chars_ = 0;
  cut_ = false;
  cr_ = false;
  ++line_;
}

void Pager::add(std::string_view text) {
  if (text.empty()) return;
  any_ = true;
  ends_lf_ = text.back() == '\n';
  size_t i = 0;
  while (i < text.size()) {
    if (!shown() || cut_) {
      // Nothing of this line is kept: jump to its end.
      const void* lf = std::memchr(text.data() + i, '\n', text.size() - i);
      // With no line feed left, the line goes on into the next piece and is still skipped there,
      // because cut_ and the line number are kept.
      if (!lf) return;
      i = static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
      end_line();
      continue;
    }
    char c = text[i++];
    if (c == '\n') {
      end_line();
      continue;
    }
    if (cr_) {
      cr_ = false;
      push('\r');
    }
    if (c == '\r') {
      cr_ = true;
    } else {
      push(c);
    }
  }
}

std::string Pager::finish() {
  if (!any_) return "(the file is empty)";
  // A last line without a line feed still counts as a line.
  if (!ends_lf_) {
    if (cr_) {
      cr_ = false;
      push('\r');
    }
    end_line();
  }
  uint64_t total = line_ - 1;
  if (total < start_) return fmt::format("(the file has only {} lines)\n", total);
  uint64_t max = std::numeric_limits<uint64_t>::max();
  // For example, offset 10 and limit 2000 on a 5000-line file give 2009, which adds "2991 more
  // lines; read on with offset 2010".
  uint64_t through = limit_ > max - (start_ - 1) ? max : start_ - 1 + limit_;
  if (through < total) {
    out_ += fmt::format("\u2026 {} more lines; read on with offset {}\n", total - through, through + 1);
  }
  return std::move(out_);
}

}  // namespace tillerd::files
