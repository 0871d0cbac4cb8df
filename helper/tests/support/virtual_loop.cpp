/*
 * Implements Loop for tests with two clocks. Timers run only when advance moves the virtual now_,
 * while child output and exits are polled in real time by serve, which until calls. Timers are
 * kept unsorted, and the next one is picked by due time and then insertion order, so timers due at
 * the same time run in the order they were added. Each watched child has a nonblocking output
 * descriptor and a pidfd. serve delivers output first; on exit it drains the rest, reaps the child
 * and calls ended.
 */
#include "support/virtual_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "process.hpp"

namespace helper::testing {

VirtualLoop::~VirtualLoop() {
  // Children still watched are killed and reaped here without their ended callbacks being run.
  for (auto& child : children_) {
    ::kill(child.pid, SIGKILL);
    (void)tillerd::process::wait(child.pid);
    tillerd::process::close(child.out);
    tillerd::process::close(child.ending);
  }
}

void VirtualLoop::after(std::chrono::milliseconds delay, std::function<void()> body) {
  // order_ breaks ties between timers due at the same virtual time.
  timers_.push_back(Timer{now_ + delay, order_++, std::move(body)});
}

void VirtualLoop::watch(pid_t pid, int out, std::function<void(std::string_view)> heard,
                        std::function<void(int status)> ended) {
  // Called through syscall; the pidfd becomes readable when the process exits, so poll can watch
  // exits together with output.
  int ending = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (ending < 0) throw std::runtime_error("pidfd_open failed");
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  children_.push_back(Child{pid, out, ending, std::move(heard), std::move(ended)});
}

void VirtualLoop::advance(std::chrono::milliseconds by) {
  auto until = now_ + by;
  for (;;) {
    // The search runs again on each pass because a body may add timers, and one that falls due
    // within this advance runs in the same call.
    auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
    if (due == timers_.end() || due->at > until) break;
    now_ = std::max(now_, due->at);
    // The body is moved out and the timer erased before it runs, because a body calling after can
    // reallocate timers_ and invalidate due.
    auto body = std::move(due->body);
    timers_.erase(due);
    body();
  }
  // Example: now 0, timers at 100 and 300, advance(200): the first runs with now_ at 100, the
  // second stays, now_ becomes 200, and pending() then reports 100ms.
  now_ = until;
}

std::vector<std::chrono::milliseconds> VirtualLoop::pending() const {
  std::vector<std::chrono::milliseconds> delays;
  for (const auto& timer : timers_) delays.push_back(timer.at - now_);
  std::sort(delays.begin(), delays.end());
  return delays;
}

std::vector<pid_t> VirtualLoop::children() const {
  std::vector<pid_t> pids;
  for (const auto& child : children_) pids.push_back(child.pid);
  return pids;
}

bool VirtualLoop::until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // Each pass waits at most 20ms of real time; the virtual clock and timers are untouched.
    serve(20ms);
  }
  return true;
}

void VirtualLoop::drain(Child& child) {
  char bytes[4096];
  ssize_t n;
  while ((n = ::read(child.out, bytes, sizeof bytes)) > 0) child.heard(std::string_view(bytes, size_t(n)));
}

void VirtualLoop::serve(std::chrono::milliseconds wait) {
  std::vector<pollfd> watched;
  for (const auto& child : children_) {
    watched.push_back(pollfd{child.out, POLLIN, 0});
    watched.push_back(pollfd{child.ending, POLLIN, 0});
  }
  // A timeout or a poll error leaves nothing to deliver.
  if (::poll(watched.data(), watched.size(), static_cast<int>(wait.count())) <= 0) return;
  // Output first, each child's in one read, in the order the children came;
  // then ends, each after the rest of its child's output.
  std::vector<pid_t> gone;
  // Entries i and i+1 belong to children_[i / 2], matching the order they were pushed above.
  for (size_t i = 0; i < watched.size(); i += 2) {
    if (watched[i].revents & POLLIN) {
      char bytes[4096];
      ssize_t n = ::read(watched[i].fd, bytes, sizeof bytes);
      if (n > 0) children_[i / 2].heard(std::string_view(bytes, size_t(n)));
    }
    // Ends are only collected here because erasing during this loop would shift the indexes.
    if (watched[i + 1].revents & POLLIN) gone.push_back(children_[i / 2].pid);
  }
  for (pid_t pid : gone) {
    // Looked up again by pid, since erasing one child shifts the others and an ended callback may
    // change children_.
    auto found = std::find_if(children_.begin(), children_.end(), [pid](const Child& c) { return c.pid == pid; });
    if (found == children_.end()) continue;
    Child child = std::move(*found);
    children_.erase(found);
    // Draining before reaping makes ended always come after all of the child's output.
    drain(child);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    tillerd::process::close(child.out);
    tillerd::process::close(child.ending);
    // The child is already removed, so ended sees it gone from children().
    child.ended(status);
  }
}

}  // namespace helper::testing
