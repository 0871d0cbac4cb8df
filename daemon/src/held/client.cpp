// The holder client. A call takes the next id, leaves a reply slot under it
// in the pending map, writes its request and waits; the reply reader fills
// the slot whose id a reply names, passes events on to the sink, and when
// the holder goes closes every slot still waiting.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "channel.hpp"
#include "held/held.hpp"
#include "held/wire.hpp"
#include "log.hpp"
#include "surfaces/tools.hpp"
#include "text.hpp"

namespace tillerd::held {
namespace {

constexpr auto greeting_limit = std::chrono::seconds(5);
constexpr int protocol = 1;

// Where one call's reply arrives: a value, or closed without one.
using Reply = Channel<Result<Json>>;

// The reply a holder's line gives: its error text ("failed" when that is
// not a string), else its result (null when missing).
Result<Json> reply_of(const Json& line) {
  if (auto error = line.find("error"); error != line.end()) {
    return Error(error->is_string() ? error->get<std::string>() : std::string("failed"));
  }
  if (auto result = line.find("result"); result != line.end()) return *result;
  return Json(nullptr);
}

}  // namespace

// Locks: writer, pending, sink; never two at once.
struct Held::Inside {
  int fd = -1;  // the reader's handle; the writer has its own
  std::mutex writer_lock;
  int writer = -1;
  std::mutex pending_lock;
  std::map<uint64_t, std::shared_ptr<Reply>> pending;
  bool gone = false;  // the reader has ended: no reply will come
  std::atomic<uint64_t> counter{1};
  std::mutex sink_lock;
  std::optional<surfaces::Sink> sink;
  std::atomic<bool> closing{false};
  std::thread reader;

  ~Inside() {
    if (writer >= 0) ::close(writer);
    if (fd >= 0) ::close(fd);
  }

  void read_replies(wire::LineReader lines);
};

void Held::Inside::read_replies(wire::LineReader lines) {
  for (;;) {
    auto line = lines.next();
    if (!line || !*line) break;
    auto value = json::parse(**line, wire::deepest_line);
    if (!value) break;
    if (!value->is_object()) continue;
    if (auto event = value->find("event"); event != value->end()) {
      // Sent with the lock let go: streamed output may wait there for the
      // session to take it, and the session may meanwhile end and drop the sink.
      std::optional<surfaces::Sink> to;
      {
        std::lock_guard lock(sink_lock);
        to = sink;
      }
      if (to && *to) (void)(*to)(std::move(*event));
      continue;
    }
    auto id = value->find("id");
    if (id == value->end() || !id->is_number_unsigned()) continue;
    std::lock_guard lock(pending_lock);
    auto waiting = pending.find(id->get<uint64_t>());
    if (waiting == pending.end()) continue;
    waiting->second->send(reply_of(*value));
    pending.erase(waiting);
  }
  // Whatever ended the lines, this connection is of no more use: later
  // writes fail at once instead of going to a holder that won't answer.
  ::shutdown(fd, SHUT_RDWR);
  if (!closing) log::warn(log::target::held, "the holder went: its terminals ended");
  std::lock_guard lock(pending_lock);
  gone = true;
  for (auto& [id, reply] : pending) reply->close();
  pending.clear();
}

Held::Held() : inside_(std::make_shared<Inside>()) {}

Held::~Held() {
  inside_->closing = true;
  ::shutdown(inside_->fd, SHUT_RDWR);
  if (inside_->reader.joinable()) inside_->reader.join();
}

Result<std::shared_ptr<Held>> Held::connect(const std::string& socket) {
  auto fd = wire::connect(socket);
  if (!fd) return std::move(fd).error();
  std::shared_ptr<Held> held(new Held());
  auto& inside = *held->inside_;
  inside.fd = *fd;
  auto writer = wire::duplicate(inside.fd);
  if (!writer) return std::move(writer).error();
  inside.writer = *writer;

  wire::LineReader lines(inside.fd);
  auto deadline = std::chrono::steady_clock::now() + greeting_limit;
  auto first = lines.next(deadline);
  if (!first) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error(fmt::format("the holder didn't greet within {} s", greeting_limit.count()));
    }
    return std::move(first).error();
  }
  if (!*first) return Error("the holder said nothing");
  auto greeting = json::parse(**first);
  if (!greeting) return std::move(greeting).error();
  Json version = greeting->is_object() && greeting->contains("holder") ? (*greeting)["holder"] : Json(nullptr);
  if (!version.is_number_unsigned() || version.get<uint64_t>() != protocol) {
    held->stop();
    // Wait (briefly) for it to end, so the holder started next finds the
    // socket free rather than this one still answering on it.
    auto until = std::chrono::steady_clock::now() + greeting_limit;
    for (;;) {
      auto more = lines.next(until);
      if (!more || !*more) break;
    }
    return Error(fmt::format("the holder speaks protocol {}, not {}", json::compact(version), protocol));
  }

  try {
    inside.reader = std::thread([inside = held->inside_, lines = std::move(lines)]() mutable {
      inside->read_replies(std::move(lines));
    });
  } catch (const std::system_error& e) {
    return Error(e.what()).context("couldn't start the holder's reply reader");
  }
  return held;
}

Result<Json> Held::call(const std::string& method, Json params) {
  uint64_t id = inside_->counter.fetch_add(1);
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard lock(inside_->pending_lock);
    if (inside_->gone) {
      reply->close();
    } else {
      inside_->pending[id] = reply;
    }
  }
  auto told = tell(Json{{"id", id}, {"method", method}, {"params", std::move(params)}});
  if (!told) {
    std::lock_guard lock(inside_->pending_lock);
    inside_->pending.erase(id);
    return std::move(told).error();
  }
  auto replied = reply->receive();
  if (!replied) return Error("the terminals' holder went, and its terminals with it");
  return std::move(*replied);
}

Status Held::tell(const Json& message) {
  std::string line = json::compact(message) + "\n";
  std::lock_guard lock(inside_->writer_lock);
  return wire::write_all(inside_->writer, line);
}

std::optional<Result<Json>> Held::run(const std::string& name, const Json& arguments, const std::string& by) {
  bool known = false;
  for (const auto& tool : surfaces::tools()) {
    if (tool.is_object() && tool.value("name", Json()) == name) known = true;
  }
  if (!known) return std::nullopt;
  return call("tool", Json{{"arguments", arguments}, {"by", by}, {"name", name}});
}

Result<surfaces::CommandRun> Held::run_command(const std::string& by, const std::string& command,
                                               const std::optional<std::string>& terminal, const std::string& cwd,
                                               std::chrono::milliseconds timeout) {
  // The request is JSON text: a folder whose name isn't UTF-8 can't be said.
  if (!text::valid_utf8(cwd)) return Error(fmt::format("the folder {} is not valid UTF-8", text::lossy(cwd)));
  uint64_t ms = timeout.count() < 0 ? 0 : uint64_t(timeout.count());
  auto ran = call("runCommand", Json{{"by", by},
                                     {"command", command},
                                     {"cwd", cwd},
                                     {"terminal", terminal ? Json(*terminal) : Json(nullptr)},
                                     {"timeout_ms", ms}});
  if (!ran) return std::move(ran).error();
  return surfaces::command_run_from(*ran);
}

Result<Json> Held::request(const std::string& method, const Json& params) {
  return call("request", Json{{"method", method}, {"params", params}});
}

void Held::connected(surfaces::Sink sink) {
  {
    std::lock_guard lock(inside_->sink_lock);
    inside_->sink = std::move(sink);
  }
  (void)tell(Json{{"method", "connected"}});
}

void Held::disconnected() {
  {
    std::lock_guard lock(inside_->sink_lock);
    inside_->sink.reset();
  }
  (void)tell(Json{{"method", "disconnected"}});
}

void Held::stop() { (void)tell(Json{{"method", "stop"}}); }

}  // namespace tillerd::held
