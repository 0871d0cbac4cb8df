// One page of numbered lines, made while the text streams through: lines
// before and after the page are only counted, and a line on it keeps at
// most 2000 characters, so a text of any size, even one long line, is paged
// in a small, fixed amount of memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tillerd::files {

inline constexpr uint64_t page_lines = 2000;
inline constexpr size_t line_chars = 2000;

class Pager {
 public:
  // `offset` is the first line (0 and 1 both mean the first); `limit` the
  // lines to show (0 counts as 1).
  Pager(std::optional<uint64_t> offset, std::optional<uint64_t> limit);

  // The next piece of the text (valid UTF-8, split anywhere between characters).
  void add(std::string_view text);
  // The page, its notes included.
  std::string finish();

 private:
  bool shown() const { return line_ >= start_ && line_ - start_ < limit_; }
  void push(char c);
  void end_line();

  uint64_t start_;
  uint64_t limit_;
  uint64_t line_ = 1;  // the number of the line being read
  bool any_ = false;   // some text has come
  bool ends_lf_ = false;
  // The line being read, when it is on the page.
  std::string current_;
  size_t chars_ = 0;
  bool cut_ = false;
  bool cr_ = false;  // a carriage return waits: it ends the line if a line feed follows
  std::string out_;
};

}  // namespace tillerd::files
