// The output cut: an output over 20000 bytes keeps its first 4000 and last
// 16000 bytes, both cut at character boundaries, around a line that says how
// many bytes were left out.
//
// `Cut` computes that while the bytes stream through it: it decodes them as
// lossy UTF-8 on the way, keeps at most the first 20000 bytes of the text and
// a window over its end, and counts the rest. So a log of any size is cut
// with a few tens of kilobytes of memory, and the count of skipped bytes is
// exact for the decoded text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"
#include "text.hpp"

namespace tillerd::shell {

inline constexpr size_t cut_over = 20000;
inline constexpr size_t cut_head = 4000;
inline constexpr size_t cut_tail = 16000;

class Cut {
 public:
  // Adds the next bytes of the output, any UTF-8 or none.
  void add(std::string_view bytes);
  // The cut text of everything added; ends the stream.
  std::string finish();

 private:
  void add_text(std::string_view text);

  text::LossyStream decoder_;
  std::string head_;     // the first cut_over bytes of the text
  std::string tail_;     // the end of the text past head_, at least its last cut_tail bytes
  size_t length_ = 0;    // bytes of text so far
};

// The text, cut when it is longer than 20000 bytes.
std::string middle_skipped(std::string_view text);

// A log's contents as lossy UTF-8 text, cut; read piece by piece.
Result<std::string> read_all(const std::string& path);

}  // namespace tillerd::shell
