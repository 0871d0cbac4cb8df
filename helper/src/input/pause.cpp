// The one pause between events, stoppable by the caller of its action.
#include "input/pause.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace helper {

using namespace std::chrono_literals;

boost::asio::awaitable<void> pause(std::chrono::milliseconds length, std::stop_token stop) {
  // How long a stoppable wait sleeps before it looks again.
  constexpr auto look_every = 20ms;
  if (length <= std::chrono::milliseconds(0)) co_return;
  auto until = std::chrono::steady_clock::now() + length;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  if (!stop.stop_possible()) {
    timer.expires_at(until);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
    timer.expires_at(std::min(until, std::chrono::steady_clock::now() + look_every));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace helper
