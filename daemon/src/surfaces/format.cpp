/*
 * Renders an emulator screen to text and keeps only the last lines when a count is given.
 */
#include "surfaces/format.hpp"

#include <exception>
#include <vector>

#include "emulator/screen.hpp"
#include "text.hpp"

namespace tillerd::surfaces {

std::string last_lines(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Because the loop stops when start reaches the end, a trailing line feed adds no empty line.
  // For example, "a\r\nb\n" with count 5 gives "a\nb".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // A count of 0 yields an empty string.
  size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> format(const emulator::Screen& screen, bool vt, std::optional<size_t> lines) {
  try {
    // Plain lines are rendered from the end, without the rest of the scrollback.
    if (!vt && lines) return text::lossy(screen.render_plain_tail(*lines));
    // With VT sequences and a line count, the whole screen is rendered first and the cut is made
    // on the rendered text.
    std::string rendered = text::lossy(screen.render(vt));
    if (!lines) return rendered;
    return last_lines(rendered, *lines);
  } catch (const std::exception& e) {
    return Error(e.what()).context("couldn't render the terminal");
  }
}

}  // namespace tillerd::surfaces
