// A wait between events that suspends the calling coroutine on the
// monotonic clock; no wait at all for a length of zero or less. A wait that
// can be stopped ends soon after `stop` is asked to (it looks every few
// tens of milliseconds), so that a long hold or wait does not outlast its
// caller.
#pragma once

#include <chrono>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

namespace helper {

boost::asio::awaitable<void> pause(std::chrono::milliseconds length, std::stop_token stop = {});

}  // namespace helper
