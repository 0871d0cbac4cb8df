// Thumbnails, their comparison, and settling.
#include <chrono>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "screen/scale.hpp"
#include "screen/screen.hpp"

namespace helper {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each settle() step samples the screen this often, and settle_cap bounds the whole wait.
constexpr auto poll_interval = 50ms;
constexpr auto settle_cap = 4s;

}  // namespace

std::optional<Thumbnail> Screen::thumbnail(Platform& platform) {
  auto display = platform.display();
  if (!display) return std::nullopt;
  double width = display->bounds.width, height = display->bounds.height;
  // Height × 96 ÷ width, cut toward zero: a 1920 × 1080 display gives 1080 × 96 ÷ 1920 = 54 rows.
  // The max() keeps a zero width from dividing by zero.
  auto rows = int64_t(height * thumbnail_width / std::max(1.0, width));
  if (rows < 1) return std::nullopt;
  auto pixels = platform.capture();
  if (!pixels || pixels->width < 1 || pixels->height < 1) return std::nullopt;
  auto small = scale::drawn(*pixels, 0, 0, pixels->width, pixels->height, thumbnail_width, int(rows),
                            scale::Layout::rgba);
  if (!small) return std::nullopt;
  return Thumbnail(small->bytes.begin(), small->bytes.end());
}

bool Screen::differ(const std::optional<Thumbnail>& since, const std::optional<Thumbnail>& now) {
  if (!since || !now) return false;
  // A different length means the display's shape changed, which counts as a change.
  if (since->size() != now->size()) return true;
  for (size_t i = 0; i < since->size(); ++i) {
    // Bytes are read as unsigned: 200 against 230 is 30, above the tolerance of 24, so they
    // differ.
    if (std::abs(int(uint8_t((*since)[i])) - int(uint8_t((*now)[i]))) > tolerance) return true;
  }
  return false;
}

boost::asio::awaitable<bool> Screen::settle(Platform& platform, int64_t milliseconds, std::optional<Thumbnail> since) {
  // Without a wait or a thumbnail to compare with, the answer is known.
  if (milliseconds < 1 && !since) co_return false;
  auto current = thumbnail(platform);
  if (milliseconds < 1) co_return differ(since, current);
  // A missing thumbnail on either side counts as a change, which restarts the stable period.
  auto same = [](const std::optional<Thumbnail>& a, const std::optional<Thumbnail>& b) {
    return a && b && !differ(a, b);
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto deadline = Clock::now() + settle_cap;
  auto stable_since = Clock::now();
  std::optional<Thumbnail> settled;
  // The deadline is checked before each sleep, so the wait can run past 4 s by one poll plus a
  // capture.
  while (Clock::now() < deadline) {
    auto previous = std::move(current);
    timer.expires_after(poll_interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    current = thumbnail(platform);
    if (same(previous, current)) {
      if (Clock::now() - stable_since >= std::chrono::milliseconds(milliseconds)) {
        settled = std::move(previous);
        break;
      }
    } else {
      stable_since = Clock::now();
    }
  }
  // When the wait times out without settling, the latest sample stands in for the settled screen;
  // when `since` is missing, the answer is false.
  co_return differ(since, settled ? settled : current);
}

}  // namespace helper
