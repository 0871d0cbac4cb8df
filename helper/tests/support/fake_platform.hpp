// A platform for tests: answers what it is told to, and records every call
// it gets, in order, as one line each ("move 10 20", "key Return down").
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace helper::testing {

class FakePlatform final : public Platform {
 public:
  // The two flags are atomic so a test can change them while another thread asks accessibility()
  // or screen_recording().
  std::atomic<bool> trusted{true};
  std::atomic<bool> readable{true};
  // The display() answer: a 1280 by 800 rect at the origin.
  Display shown{Rect{0, 0, 1280, 800}, 1};
  Pixels picture;
  Point at;
  std::vector<Window> listed;
  Front in_front;
  WindowRefusal refusal = WindowRefusal::none;
  // The default SIZE_MAX means no cap, since substr clamps to the text's length.
  size_t types_at_most = SIZE_MAX;  // characters a type() call takes

  // A copy is returned under the lock, so the caller can inspect it while calls keep being
  // recorded.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bool accessibility() override { return trusted; }
  bool screen_recording() override { return readable; }
  tillerd::Result<Display> display() override { return shown; }
  tillerd::Result<Pixels> capture() override {
    (void)record("capture");
    return picture;
  }
  std::optional<Point> pointer() override { return at; }
  // at is updated as well, so a later pointer() returns the point moved to.
  tillerd::Status move(Point to) override {
    at = to;
    return record(fmt::format("move {} {}", to.x, to.y));
  }
  tillerd::Status button(Button b, bool down) override {
    return record(fmt::format("button {} {}", int(b), down ? "down" : "up"));
  }
  tillerd::Status wheel(int down, int right) override { return record(fmt::format("wheel {} {}", down, right)); }
  tillerd::Status key(const std::string& name, bool down) override {
    return record(fmt::format("key {} {}", name, down ? "down" : "up"));
  }
  tillerd::Status hold(unsigned modifiers) override { return record(fmt::format("hold {}", modifiers)); }
  // Records the text as UTF-8; anything beyond ASCII counts as bound.
  tillerd::Result<Typed> type(std::u32string_view text) override {
    // With types_at_most 3, "hello" is recorded as "type hel" and reported as 3 characters typed.
    text = text.substr(0, types_at_most);
    std::string utf8;
    bool bound = false;
    for (char32_t c : text) {
      bound = bound || c > 0x7f;
      // The UTF-8 encoding uses one to four bytes by code point range. For example, U+00E9 becomes
      // 0xC3 0xA9.
      if (c < 0x80) {
        utf8 += char(c);
      } else if (c < 0x800) {
        utf8 += char(0xc0 | (c >> 6)), utf8 += char(0x80 | (c & 0x3f));
      } else if (c < 0x10000) {
        utf8 += char(0xe0 | (c >> 12)), utf8 += char(0x80 | ((c >> 6) & 0x3f)), utf8 += char(0x80 | (c & 0x3f));
      } else {
        utf8 += char(0xf0 | (c >> 18)), utf8 += char(0x80 | ((c >> 12) & 0x3f));
        utf8 += char(0x80 | ((c >> 6) & 0x3f)), utf8 += char(0x80 | (c & 0x3f));
      }
    }
    if (auto recorded = record("type " + utf8); !recorded) return recorded.error();
    return Typed{text.size(), bound};
  }
  void unbind() override { (void)record("unbind"); }
  void release() override { (void)record("release"); }
  std::vector<Window> windows() override { return listed; }
  WindowRefusal change(uint32_t id, std::optional<WindowAction> action, std::optional<Point>,
                       std::optional<Point>) override {
    (void)record(fmt::format("change {} {}", id, action ? int(*action) : -1));
    return refusal;
  }
  std::string front_app() override { return in_front.app.value_or(""); }
  Front front() override { return in_front; }
  tillerd::Status open_address(const std::string& url) override { return record("open address " + url); }
  tillerd::Status open_file(const std::string& path) override { return record("open file " + path); }
  tillerd::Result<bool> open_app(const std::string& app, AppBy by) override {
    (void)record(fmt::format("open app {} {}", by == AppBy::id ? "-b" : "-a", app));
    return true;
  }

 private:
  // The mutex keeps the lines in arrival order when several threads call in.
  tillerd::Status record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace helper::testing
