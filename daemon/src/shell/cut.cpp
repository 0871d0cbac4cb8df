#include "shell/cut.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "text.hpp"

namespace tillerd::shell {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The tail window is trimmed back to this once it is twice as long, so that
// trimming costs little per byte.
constexpr size_t tail_keep = cut_tail + 4;

}  // namespace

void Cut::add(std::string_view bytes) {
  if (bytes.empty()) return;
  // Most output is plain ASCII: it is its own text, with nothing to decode or copy.
  if (decoder_.idle() && text::ascii(bytes)) {
    add_text(bytes);
  } else {
    add_text(decoder_.add(bytes));
  }
}

void Cut::add_text(std::string_view text) {
  length_ += text.size();
  if (head_.size() < cut_over) {
    size_t take = std::min(cut_over - head_.size(), text.size());
    head_.append(text.substr(0, take));
    text.remove_prefix(take);
  }
  if (text.empty()) return;
  if (text.size() >= tail_keep) {
    tail_.assign(text.substr(text.size() - tail_keep));
    return;
  }
  tail_.append(text);
  if (tail_.size() >= 2 * tail_keep) tail_.erase(0, tail_.size() - tail_keep);
}

std::string Cut::finish() {
  add_text(decoder_.finish());
  if (length_ <= cut_over) {
    std::string out = std::move(head_);
    out.append(tail_);  // empty, unless a last replacement character crossed the limit
    return out;
  }
  // The head ends at the last character boundary at or before byte 4000.
  size_t head_end = cut_head;
  while (head_end > 0 && continuation(head_[head_end])) --head_end;
  // The tail starts at the first boundary at or after length - 16000; the
  // window holds the text's end, from byte length_ - window.size() on.
  std::string window = head_.size() + tail_.size() == length_ ? head_ + tail_ : tail_;
  size_t offset = length_ - window.size();
  size_t tail_start = length_ - cut_tail;
  while (tail_start < length_ && continuation(window[tail_start - offset])) ++tail_start;
  std::string out = head_.substr(0, head_end);
  out += fmt::format("\n[\u2026 {} bytes skipped \u2026]\n", tail_start - head_end);
  out.append(window, tail_start - offset, std::string::npos);
  head_.clear();
  tail_.clear();
  length_ = 0;
  return out;
}

std::string middle_skipped(std::string_view text) {
  if (text.size() <= cut_over) return std::string(text);
  Cut cut;
  cut.add(text);
  return cut.finish();
}

Result<std::string> read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::last();
  Cut cut;
  std::string buffer(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = Error::last();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    cut.add(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return cut.finish();
}

}  // namespace tillerd::shell
