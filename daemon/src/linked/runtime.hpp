// The daemon's async runtime: worker threads that run its tasks, a pool for
// blocking work (tool calls are ordinary blocking code), and one thread of
// its own for the person's terminal-view requests, which are answered one at
// a time, in order, and so never wait for a free thread behind tool calls.
//
// shutdown() first stops the workers, then waits for the blocking work and
// the person's request already running, so neither is cut off half-done by
// the end of the process, and then drops the unfinished tasks.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "error.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace tillerd {

class Runtime {
 public:
  // Threads for blocking tool calls; they wait on commands and terminals,
  // not on the CPU. More calls than this wait for a free one.
  static constexpr unsigned blocking_threads = 64;

  // `workers` 0 means one per processor core.
  static Result<std::unique_ptr<Runtime>> build(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  boost::asio::thread_pool& blocking() { return *blocking_; }
  // One thread: what is posted here runs one at a time, in order.
  boost::asio::thread_pool& person() { return *person_; }

  void shutdown();

 private:
  Runtime();
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::unique_ptr<boost::asio::thread_pool> person_;
  std::vector<std::thread> workers_;
  std::shared_ptr<void> guard_;
  bool down_ = false;
};

}  // namespace tillerd
