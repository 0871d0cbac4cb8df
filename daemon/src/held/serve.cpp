#include "held/serve.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "channel.hpp"
#include "held/records.hpp"
#include "held/wire.hpp"
#include "log.hpp"
#include "surfaces/sink.hpp"
#include "surfaces/command_run.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces/tools.hpp"

namespace tillerd::held {
namespace {

// The registry's notifications on their way to one connection. They are
// taken out only under the connection's writer lock, so a reply always
// follows the notifications of the changes its request made, as it does
// when the daemon keeps the terminals itself. Streamed output is bounded:
// with output_limit bytes of it waiting, a terminal that streams more waits
// (and its program with it) until the connection has taken some, so a
// daemon that reads slowly never makes the holder's memory grow. Other
// notifications never wait.
using Events = Channel<Json>;

constexpr size_t output_limit = 1 << 20;

// The bytes a notification counts for: its data when it is streamed output.
size_t output_size(const Json& value) {
  if (!surfaces::is_output(value)) return 0;
  const Json& data = json::at_pointer(value, "/params/data");
  return data.is_string() ? std::max<size_t>(1, data.get_ref<const std::string&>().size()) : 1;
}

// One connection's writing end: every line goes out whole under the lock.
// Closed when the last of its users (the connection, its workers and its
// forwarders) lets go of it. A failed write means the daemon has gone, and
// nobody is left to tell.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { ::close(fd_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void line(const Json& value) {
    std::lock_guard lock(mutex_);
    write(value);
  }
  // A reply, after the notifications queued before it.
  void reply(const Json& value) {
    std::lock_guard lock(mutex_);
    if (events_) flush(*events_);
    write(value);
  }
  void forward(Events& events) {
    std::lock_guard lock(mutex_);
    flush(events);
  }
  // The queue of this connection's latest "connected".
  void follow(std::shared_ptr<Events> events) {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
  }

 private:
  void write(const Json& value) { (void)wire::write_all(fd_, json::compact(value) + "\n"); }
  void flush(Events& events) {
    for (auto& event : events.drain()) write(Json{{"event", std::move(event)}});
  }

  int fd_;
  std::mutex mutex_;
  std::shared_ptr<Events> events_;
};

// Starts a detached thread; false, with a warning, when none can be had, so
// one connection or request fails without ending the holder and its terminals.
bool start(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error& e) {
    log::warn(log::target::held, "couldn't start a thread: {}", e.what());
    return false;
  }
}

// The registry's sink while this connection is the current one: its
// notifications go through a queue to a forwarder thread, which ends once
// the registry has dropped every copy of the sink and the queue is drained.
// Nothing when no forwarder can be started.
std::optional<surfaces::Sink> forward_events(const std::shared_ptr<Writer>& writer) {
  auto queue = std::make_shared<Events>(output_limit, output_size);
  if (!start([queue, writer] {
        while (queue->wait()) writer->forward(*queue);
      })) {
    return std::nullopt;
  }
  writer->follow(queue);
  struct Closer {
    explicit Closer(std::shared_ptr<Events> q) : queue(std::move(q)) {}
    ~Closer() { queue->close(); }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    std::shared_ptr<Events> queue;
  };
  auto closer = std::make_shared<Closer>(queue);
  return surfaces::Sink([closer](Json value) { return closer->queue->send(std::move(value)); });
}

// This connection goes or says "disconnected": when it is still the
// current one, the registry drops its sink.
void let_go(Holder& holder, unsigned number) {
  std::lock_guard lock(holder.current_lock);
  if (holder.current == number) holder.registry->disconnected();
}

void reply(Writer& writer, const std::optional<uint64_t>& id, Result<Json> result) {
  Json to = id ? Json(*id) : Json(nullptr);
  if (result) {
    writer.reply(Json{{"id", std::move(to)}, {"result", std::move(*result)}});
  } else {
    writer.reply(Json{{"error", result.error().short_form()}, {"id", std::move(to)}});
  }
}

Status serve_lines(int fd, const std::shared_ptr<Holder>& holder, unsigned number,
                   const std::shared_ptr<Writer>& writer) {
  wire::LineReader reader(fd);
  for (;;) {
    auto line = reader.next();
    if (!line) return std::move(line).error();
    if (!*line) return {};
    auto request = Request::parse(**line);
    if (!request) return std::move(request).error();
    const std::string& method = request->method;
    if (method == "stop") {
      log::info(log::target::held, "asked to stop: ending the terminals");
      ::_exit(0);
    }
    if (method == "connected") {
      if (auto sink = forward_events(writer)) {
        std::lock_guard lock(holder->current_lock);
        holder->current = number;
        holder->registry->connected(std::move(*sink));
      }
    } else if (method == "disconnected") {
      let_go(*holder, number);
    } else {
      auto registry = holder->registry;
      auto id = request->id;
      bool started = start([registry, writer, request = std::move(*request)] {
        reply(*writer, request.id, answer(registry, request.method, request.params));
      });
      if (!started) reply(*writer, id, Error("the holder couldn't start a thread for it"));
    }
  }
}

// Serves one connection on its own thread, then lets go of it.
void connection(int fd, const std::shared_ptr<Holder>& holder, unsigned number) {
  auto served = client(fd, holder, number);
  if (!served) log::info(log::target::held, "a client went: {}", served.error().short_form());
  let_go(*holder, number);
  holder->clients -= 1;
}

std::chrono::milliseconds milliseconds_of(uint64_t ms) {
  using Rep = std::chrono::milliseconds::rep;
  return std::chrono::milliseconds(ms > uint64_t(std::numeric_limits<Rep>::max()) ? std::numeric_limits<Rep>::max()
                                                                                  : Rep(ms));
}

}  // namespace

Status client(int fd, const std::shared_ptr<Holder>& holder, unsigned number) {
  auto copy = wire::duplicate(fd);
  if (!copy) {
    ::close(fd);
    return std::move(copy).error();
  }
  auto writer = std::make_shared<Writer>(*copy);
  writer->line(Json{{"holder", 1}});
  auto served = serve_lines(fd, holder, number, writer);
  // A connection ended by a bad line is of no more use: shut it for the
  // workers and forwarders that still hold its writer too, so the daemon
  // sees it end instead of waiting for replies that would never be read.
  if (!served) ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  return served;
}

Result<Json> answer(const std::shared_ptr<surfaces::Surfaces>& registry, const std::string& method,
                    const Json& params) {
  if (method == "runCommand") {
    auto run = RunCommand::from(params);
    if (!run) return std::move(run).error();
    auto ran = registry->run_command(run->by, run->command, run->terminal, run->cwd, milliseconds_of(run->timeout_ms));
    if (!ran) return std::move(ran).error();
    return surfaces::command_run_json(*ran);
  }
  if (method == "tool") {
    auto tool = Tool::from(params);
    if (!tool) return std::move(tool).error();
    auto ran = surfaces::run(registry, tool->name, tool->arguments, tool->by);
    if (!ran) return Error(fmt::format("there is no terminal tool '{}'", tool->name));
    return std::move(*ran);
  }
  if (method == "request") {
    std::string asked;
    Json given = nullptr;
    if (params.is_object()) {
      if (auto m = params.find("method"); m != params.end() && m->is_string()) asked = m->get<std::string>();
      if (auto p = params.find("params"); p != params.end()) given = *p;
    }
    return registry->request(asked, given);
  }
  return Error(fmt::format("the holder doesn't know '{}'", method));
}

void serve(int listener, const std::shared_ptr<Holder>& holder) {
  unsigned number = 0;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory, the same error would come straight
      // back: pause instead of spinning until something is freed.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto ours = wire::same_user(fd);
    if (!ours || !*ours) {
      log::warn(log::target::held, "refused a connection from another user");
      ::close(fd);
      continue;
    }
    holder->clients += 1;
    unsigned next = ++number;
    if (!start([fd, holder, next] { connection(fd, holder, next); })) {
      ::close(fd);
      holder->clients -= 1;
    }
  }
}

}  // namespace tillerd::held
