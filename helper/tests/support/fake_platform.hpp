// A platform for tests: answers what it is told to, and records every call
// it gets, in order, as one line each ("move 10 20", "key Return down 1").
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
  std::atomic<bool> trusted{true};
  std::atomic<bool> readable{true};
  Display shown{Rect{0, 0, 1280, 800}, 1};
  Pixels picture;
  Point at;
  std::vector<Window> listed;
  Front in_front;
  WindowRefusal refusal = WindowRefusal::none;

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
  tillerd::Status move(Point to) override {
    at = to;
    return record(fmt::format("move {} {}", to.x, to.y));
  }
  tillerd::Status button(Button b, bool down, unsigned modifiers) override {
    return record(fmt::format("button {} {} {}", int(b), down ? "down" : "up", modifiers));
  }
  tillerd::Status wheel(int down, int right, unsigned modifiers) override {
    return record(fmt::format("wheel {} {} {}", down, right, modifiers));
  }
  tillerd::Status key(const std::string& name, bool down, unsigned modifiers) override {
    return record(fmt::format("key {} {} {}", name, down ? "down" : "up", modifiers));
  }
  tillerd::Status type(std::u32string_view text) override { return record(fmt::format("type {}", text.size())); }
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
  tillerd::Status record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace helper::testing
