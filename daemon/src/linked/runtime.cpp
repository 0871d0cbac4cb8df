#include "linked/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tillerd {

Runtime::Runtime() = default;

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    runtime->io_ = std::make_unique<boost::asio::io_context>(static_cast<int>(workers));
    runtime->blocking_ = std::make_unique<boost::asio::thread_pool>(blocking_threads);
    runtime->person_ = std::make_unique<boost::asio::thread_pool>(1);
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    runtime->guard_ = std::make_shared<Guard>(runtime->io_->get_executor());
    for (unsigned i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([io = runtime->io_.get()] { io->run(); });
    }
  } catch (const std::exception& e) {
    return Error(e.what()).context("couldn't start the async runtime");
  }
  return runtime;
}

void Runtime::shutdown() {
  if (down_) return;
  down_ = true;
  guard_.reset();
  io_->stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // Tool calls still running finish first: their completions are queued on
  // the stopped context, which must still exist to take them.
  blocking_->join();
  person_->join();
  // Destroying the context drops the tasks that never finished.
  io_.reset();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace tillerd
