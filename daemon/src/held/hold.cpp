// `tillerd hold <socket>`: the process the terminals live in, so that they
// outlive the daemon. It detaches from whoever started it, takes the socket
// over (never from a holder that still answers on it), then serves daemons
// on the main thread while a watchdog ends it once it has been idle.
#include "held/hold.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "held/idle.hpp"
#include "held/serve.hpp"
#include "held/wire.hpp"
#include "log.hpp"
#include "surfaces/surfaces.hpp"

namespace tillerd::held {
namespace {

// Keeps nothing of the daemon that started us: a shell's background job
// must not hold the daemon's socket or pipes open. Standard error stays:
// it is the log.
void let_go_of_descriptors() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close(null);
  }
  ::close_range(3, ~0U, 0);
}

// Binds the socket unless another holder already answers there. Start-ups
// take turns through a lock file beside the socket, so two holders started
// at once cannot both remove and bind it.
Result<int> take_socket(const std::string& socket) {
  std::string lock_path = socket + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Error::last().context(fmt::format("couldn't listen on {}", socket));
  int locked;
  do {
    locked = ::flock(lock, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    auto e = Error::last().context(fmt::format("couldn't listen on {}", socket));
    ::close(lock);
    return e;
  }
  Result<int> listening = Error(fmt::format("a holder already answers on {}", socket));
  if (!wire::answers(socket)) {
    ::unlink(socket.c_str());
    listening = wire::listen(socket).context(fmt::format("couldn't listen on {}", socket));
  }
  ::close(lock);  // and with it the lock
  return listening;
}

}  // namespace

Status hold(const std::optional<std::string>& socket) {
  if (!socket) return Error("hold needs the socket to listen on");
  pid_t pid = ::fork();
  if (pid < 0) return Error(fmt::format("couldn't detach: {}", Error::last().message()));
  if (pid > 0) ::_exit(0);
  (void)::setsid();
  let_go_of_descriptors();

  auto holder = std::make_shared<Holder>();
  holder->registry = surfaces::Surfaces::make();
  auto listener = take_socket(*socket);
  if (!listener) return std::move(listener).error();
  log::info(log::target::held, "holding terminals on {}", *socket);

  try {
    std::thread([holder, idle = Idle::from_environment()] { watch(holder, idle); }).detach();
  } catch (const std::system_error& e) {
    return Error(e.what()).context("couldn't start the idle watchdog");
  }
  serve(*listener, holder);
}

}  // namespace tillerd::held
