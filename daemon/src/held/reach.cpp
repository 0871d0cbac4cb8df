// Finding the holder of a configuration, and starting one when none answers.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "held/held.hpp"
#include "held/start.hpp"
#include "held/wire.hpp"
#include "log.hpp"
#include "own_folder.hpp"
#include "path.hpp"
#include "process.hpp"

namespace tillerd::held {
namespace {

constexpr auto start_limit = std::chrono::seconds(5);
constexpr auto retry_every = std::chrono::milliseconds(50);

Result<std::string> own_executable() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return Error::last();
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

Result<std::shared_ptr<Held>> Held::reach(const std::string& key) {
  auto program = own_executable();
  if (!program) return std::move(program).error().context("couldn't start the holder");
  return reach_with(key, *program);
}

Result<std::shared_ptr<Held>> reach_with(const std::string& key, const std::string& program) {
  auto folder = own_folder();
  if (!folder) return std::move(folder).error();
  std::string socket = path::join(*folder, socket_name(key));
  auto held = Held::connect(socket);
  if (held) return held;
  // Nothing listening (no socket yet, or one left by a holder that ended)
  // is the usual case, and no error; anything else is worth naming.
  if (wire::answers(socket)) {
    log::info(log::target::held, "starting a new holder: {}", held.error().short_form());
  } else {
    log::info(log::target::held, "no holder was running: starting a new one");
  }

  std::string log_path = path::join(*folder, log_name(key));
  int log_file = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log_file < 0) return Error::last();
  process::Spawn holder;
  holder.argv = {program, "hold", socket};
  holder.err = log_file;  // standard input and output: the null device
  auto started = process::spawn(holder);
  ::close(log_file);
  if (!started) return std::move(started).error().context("couldn't start the holder");
  // The child detaches at once: it ends while the holder goes on.
  if (auto waited = process::wait(*started); !waited) return std::move(waited).error();

  auto noted = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(retry_every);
    held = Held::connect(socket);
    if (held || std::chrono::steady_clock::now() - noted > start_limit) return held;
  }
}

}  // namespace tillerd::held
