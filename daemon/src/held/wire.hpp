// The holder socket's plumbing: Unix-domain stream sockets, whole-line
// writes, and a line reader. Every descriptor made here is close-on-exec, so
// a shell the holder starts never inherits a daemon's connection, and every
// write is MSG_NOSIGNAL, so a peer that has gone is an error and never a
// SIGPIPE.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace tillerd::held::wire {

// The deepest nesting a line may hold: a request wraps a frame's parameters
// one level deeper than the frame had them, so a frame the session took
// must not make a line the holder refuses.
inline constexpr size_t deepest_line = json::deepest + 2;

// A socket connected to `path`; the system's error as it is.
Result<int> connect(const std::string& path);
// True when something listens at `path`: a connection is taken, or refused
// only for a full backlog. Never waits.
bool answers(const std::string& path);
// A listening socket bound at `path`, which must not exist, with mode 0600.
Result<int> listen(const std::string& path);
// True when the peer runs as this process's effective user.
Result<bool> same_user(int fd);

// A second descriptor for the same connection, close-on-exec.
Result<int> duplicate(int fd);
// Writes all of `text`.
Status write_all(int fd, std::string_view text);

// Lines from a stream, read 8 KiB at a time; a line holds no line feed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line; nothing at the end of the stream (a last line without a
  // line feed still comes). A line that is not UTF-8 is an error. With a
  // deadline, waiting past it is an error too ("timed out").
  Result<std::optional<std::string>> next(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;  // no line feed before this offset of buffer_
  bool ended_ = false;
};

}  // namespace tillerd::held::wire
