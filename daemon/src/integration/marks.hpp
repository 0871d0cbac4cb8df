// Command marks in a terminal's output, and the capture of each command's
// output between them.
//
// A mark is ESC "]133;" then ";"-separated parameters, ended by BEL or by ESC
// and one more byte. Only marks that carry the terminal's key ("k=<key>")
// count; every other byte, forged marks included, is output. Output is kept
// only while a command runs (from its C mark to its D mark), bounded: past
// 1.75 MiB it keeps its first 256 KiB and its last 768 KiB.
//
// Between chunks the parser holds at most the start of a mark: an unfinished
// mark start (up to 5 bytes), or a mark whose terminator has not come yet, up
// to pending_limit bytes; past that the held bytes count as output. A held
// mark grows in place and only new bytes are searched for its end, so a
// mark arriving a byte at a time costs no more than one arriving whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tillerd::integration {

struct Mark {
  struct Prompt {
    bool operator==(const Prompt&) const = default;
  };
  struct Started {
    std::optional<std::string> command;
    bool operator==(const Started&) const = default;
  };
  struct Ended {
    std::string output;
    int32_t exit_code = 0;
    bool operator==(const Ended&) const = default;
  };
  struct Cwd {
    std::string folder;
    bool operator==(const Cwd&) const = default;
  };
  std::variant<Prompt, Started, Ended, Cwd> value;
  bool operator==(const Mark&) const = default;
};

class Marks {
 public:
  static constexpr size_t pending_limit = 16384;
  static constexpr size_t capture_limit = 1835008;  // 1.75 MiB
  static constexpr size_t capture_head = 262144;    // 256 KiB
  static constexpr size_t capture_tail = 786432;    // 768 KiB

  explicit Marks(std::optional<std::string> key = std::nullopt) : key_(std::move(key)) {}

  // The marks this chunk completes, in order.
  std::vector<Mark> feed(std::string_view bytes);

  const std::optional<std::string>& key() const { return key_; }
  // Bytes held back for the next chunk.
  size_t pending() const { return pending_.size(); }

 private:
  bool complete_start(std::string_view& bytes);
  bool end_held(std::string_view& bytes, std::vector<Mark>& marks);
  size_t held_end(std::string_view bytes) const;
  void hold_more(std::string_view bytes);
  void scan(std::string_view bytes, std::vector<Mark>& marks);
  void hold_unfinished(std::string_view unfinished, bool ends_in_escape);
  void output(std::string_view bytes);
  void mark(std::string_view raw, std::string_view parameters, std::vector<Mark>& marks);

  std::string pending_;
  std::optional<std::string> key_;
  std::optional<std::string> capture_;
  bool cut_ = false;
};

// Percent-decoding: "%" and two hexadecimal digits give that byte; the bytes
// are then read as UTF-8 with invalid sequences replaced.
std::string decoded(std::string_view text);

}  // namespace tillerd::integration
