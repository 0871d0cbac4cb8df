#include "start/responsibility.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

extern char** environ;

namespace helper {
namespace {

// The signals relayed to the copy, in the order they are set up.
constexpr int relayed[] = {SIGTERM, SIGINT, SIGHUP};

// The copy, for the relaying handler; set once before the handler is.
volatile sig_atomic_t copy_pid = 0;

void relay(int signal) { ::kill(static_cast<pid_t>(copy_pid), signal); }

using Disclaim = int (*)(posix_spawnattr_t*, int);

[[noreturn]] void end(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace

void Responsibility::disclaimOrContinue(int argc, char** argv) {
  if (std::getenv(marker) != nullptr) return;
  if (argc < 1 || argv[0] == nullptr) return;
  auto disclaim = reinterpret_cast<Disclaim>(::dlsym(RTLD_DEFAULT, "responsibility_spawnattrs_setdisclaim"));
  if (disclaim == nullptr) return;

  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  disclaim(&attributes, 1);
  // The copy starts with every signal at its default and none blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::setenv(marker, "1", 1);

  pid_t copy = 0;
  int failed = ::posix_spawn(&copy, argv[0], nullptr, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    std::fputs(fmt::format("Could not start the helper: {}.\n", failed).c_str(), stderr);
    end(1);
  }

  copy_pid = copy;
  for (int signal : relayed) {
    struct sigaction action {};
    action.sa_handler = relay;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
  int status = 0;
  while (::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) end(128 + WTERMSIG(status));
  end(WEXITSTATUS(status));
}

void Responsibility::exitWith(boost::asio::io_context& io, int32_t pid, std::function<void()> last) {
  auto finish = [last] {
    if (last) last();
    end(0);
  };
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0 && errno == ESRCH) finish();
  if (fd >= 0) {
    // A pidfd is close-on-exec from the start and readable once the process ends.
    auto watch = std::make_shared<boost::asio::posix::stream_descriptor>(io, fd);
    watch->async_wait(boost::asio::posix::stream_descriptor::wait_read, [watch, finish](boost::system::error_code error) {
      if (!error) finish();
    });
  }
  if (::kill(static_cast<pid_t>(pid), 0) != 0) finish();
}

}  // namespace helper
