/*
 * Splits output bytes into lines: an unfinished line is held in `partial_` across calls, and a
 * line over the bound is skipped until its line feed.
 */
#include "background/report_lines.hpp"

namespace helper {

void ReportLines::feed(std::string_view bytes, const std::function<void(std::string_view)>& line,
                       const std::function<void()>& dropped) {
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view part = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (dropping_) {
      // Dropping stops at the line feed that ends the dropped line; the bytes after it start a new
      // line.
      dropping_ = end == std::string_view::npos;
      continue;
    }
    if (partial_.size() + part.size() > longest) {
      // Let go of the memory too: a buffer grown to the bound is not kept.
      std::string().swap(partial_);
      dropping_ = end == std::string_view::npos;
      dropped();
      continue;
    }
    if (end == std::string_view::npos) {
      partial_.append(part);
    } else if (partial_.empty()) {
      line(part);
    } else {
      partial_.append(part);
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole);
    }
  }
}

}  // namespace helper
