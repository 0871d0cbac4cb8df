// A wait between events that suspends the calling coroutine on the
// monotonic clock; no wait at all for a length of zero or less.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace helper {

boost::asio::awaitable<void> pause(std::chrono::milliseconds length);

}  // namespace helper
