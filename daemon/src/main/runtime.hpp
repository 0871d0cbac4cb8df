// The daemon's async runtime: worker threads that run its tasks, and a pool
// for blocking work (tool calls are ordinary blocking code).
//
// shutdown() first stops the workers, then waits for the blocking work
// already running, so a tool call is never cut off half-done by the end of
// the process, and then drops the unfinished tasks.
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
  // `workers` 0 means one per processor core.
  static Result<std::unique_ptr<Runtime>> build(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  boost::asio::thread_pool& blocking() { return *blocking_; }

  void shutdown();

 private:
  Runtime();
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::vector<std::thread> workers_;
  std::shared_ptr<void> guard_;
  bool down_ = false;
};

}  // namespace tillerd
