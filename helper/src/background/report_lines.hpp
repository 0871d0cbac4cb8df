// The daemon's report lines out of the bytes of its output, as they come:
// each byte is looked at once, a line split over reads is kept until its
// line feed, and a line longer than `longest` is dropped, not kept, up to
// and with its line feed, so that a daemon that never ends a line costs
// neither memory nor time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace helper {

class ReportLines {
 public:
  // Far more than any report: one terminal list of the daemon's is a few KiB.
  static constexpr size_t longest = size_t(1) << 20;

  // Calls `line` with each whole line that `bytes` ends, in order, without
  // its line feed, and `dropped` once for each line found too long.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& line,
            const std::function<void()>& dropped);

 private:
  std::string partial_;    // the start of a line whose line feed has not come yet
  bool dropping_ = false;  // in a line already dropped: skip to its line feed
};

}  // namespace helper
