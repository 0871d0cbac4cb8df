/*
 * Reads standard input in chunks into a buffer and hands it out line by line, while watching a
 * signalfd for SIGINT, SIGTERM or SIGHUP. A signal stops input at once, even with lines still
 * buffered. end_by_signal then lets that signal end the process.
 */
#include "typed.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace standin {
namespace {

sigset_t ending_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&set, s);
  return set;
}

}  // namespace

Typed::Typed() {
  sigset_t set = ending_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The mask must be set first: a signal left unblocked runs its default action instead of queuing
  // for the signalfd.
  signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signals_ < 0) throw std::runtime_error("couldn't take in signals");
}

Typed::~Typed() { ::close(signals_); }

std::optional<std::string> Typed::next() {
  while (true) {
    if (signal_) return std::nullopt;  // lines not yet carried out are dropped with the rest
    if (auto feed = buffer_.find('\n'); feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      return line;
    }
    if (ended_) {
      // What was typed after the last line feed still counts at the end of the input.
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, {});
    }
    // The signal descriptor is checked first, so a signal wins over input that is ready at the
    // same moment.
    pollfd fds[2] = {{signals_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      continue;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals_, &info, sizeof info) == sizeof info) signal_ = static_cast<int>(info.ssi_signo);
      continue;
    }
    // Any event, hangup or error included, leads to a read; zero or a failed read ends the input.
    if (fds[1].revents) {
      char chunk[4096];
      ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<size_t>(got));
      }
    }
  }
}

// Raising while blocked leaves the signal pending; unblocking then delivers it under SIG_DFL,
// ending the process.
void Typed::end_by_signal() const {
  if (!signal_) return;
  ::signal(*signal_, SIG_DFL);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, *signal_);
  ::raise(*signal_);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace standin
