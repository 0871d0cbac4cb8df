// The stand-in's I/O runs on one thread: an accept loop, and for each TCP
// connection one coroutine (serve.hpp) that reads its HTTP request and
// either answers it (link requests, refused openings) or turns it into a
// WebSocket peer. Callers reach a peer only by posting to the I/O thread,
// and only while the service runs.
#include "service.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "json.hpp"
#include "serve.hpp"
#include "state.hpp"

namespace standin {

using boost::system::error_code;

namespace {

net::awaitable<void> accept_loop(Service::Inner* service, const Options* options) {
  while (true) {
    error_code ec;
    // The loop waits for readiness and then accepts by hand, so that the accepted socket gets
    // SOCK_CLOEXEC atomically. A failed wait ends the loop, and no more connections are accepted
    // after that.
    co_await service->acceptor.async_wait(tcp::acceptor::wait_read, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    // Accepted sockets are close-on-exec: processes that tests start later
    // must not hold them open.
    int fd = ::accept4(service->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, such as a client that has already reset, is skipped, and the loop waits
    // again.
    if (fd < 0) continue;
    tcp::socket socket(service->io);
    // On success the socket owns the descriptor. On failure the descriptor is still this loop's,
    // so it is closed by hand.
    socket.assign(service->acceptor.local_endpoint().protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    // A failure to set no-delay is ignored, because `ec` is overwritten by the next use.
    socket.set_option(tcp::no_delay(true), ec);
    bool stall;
    {
      std::lock_guard hold(service->lock);
      stall = service->stall;
    }
    // The lock is released between reading the flag and storing the socket, so the flag may change
    // in between. A stalled socket is kept in `stalled` and is never read, so the client waits
    // until the service is destroyed.
    if (stall) {
      std::lock_guard hold(service->lock);
      service->stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      continue;
    }
    // Each connection runs detached on the same single-threaded context, so every peer's work
    // happens on the I/O thread.
    auto serve = service->tls ? serve_tls : serve_plain;
    net::co_spawn(service->io, serve(service, std::move(socket), options), net::detached);
  }
}

}  // namespace

Service::Service(Options options) : options_(std::move(options)), inner_(std::make_unique<Inner>()) {
  // This pointer must be set before any connection can post through `running`.
  inner_->running->io = &inner_->io;
  if (options_.tls) {
    inner_->tls.emplace(net::ssl::context::tls_server);
    inner_->tls->use_certificate_chain(net::buffer(options_.tls->certificate_chain));
    inner_->tls->use_private_key(net::buffer(options_.tls->private_key), net::ssl::context::pem);
  }
  tcp::endpoint at(net::ip::make_address(options_.host), options_.port);
  int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("couldn't open a socket");
  inner_->acceptor.assign(at.protocol(), fd);
  // reuse_address must be set before bind to take effect.
  inner_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  inner_->acceptor.bind(at);
  inner_->acceptor.listen();
  // The accept loop is only queued here; it starts once the thread below calls run().
  net::co_spawn(inner_->io, accept_loop(inner_.get(), &options_), net::detached);
  inner_->thread = std::thread([io = &inner_->io] { io->run(); });
}

Service::~Service() {
  {
    std::lock_guard hold(inner_->running->lock);
    // `on` is cleared before the context stops and is destroyed. `Running` is shared with the
    // connections and outlives the service, so a later post from a `Connection` is dropped instead
    // of reaching a dead context.
    inner_->running->on = false;
  }
  inner_->io.stop();
  inner_->thread.join();
  // The peers and their sockets go with the context, the last member of
  // Inner to be destroyed; connections that callers still hold find the
  // service gone.
}

std::string Service::url() const {
  // The port comes from the bound acceptor, so with port 0 the address shows the port that was
  // actually chosen. The host part is `name`, not `host`.
  return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", options_.name, port());
}

uint16_t Service::port() const { return inner_->acceptor.local_endpoint().port(); }

std::shared_ptr<Connection> Service::next_connection(milliseconds timeout) {
  std::unique_lock hold(inner_->lock);
  // The predicate guards against spurious wakeups. On timeout the result is nullptr, and each
  // connection is handed out only once, in order of opening.
  if (!inner_->changed.wait_for(hold, timeout, [&] { return !inner_->fresh.empty(); })) return nullptr;
  auto c = inner_->fresh.front();
  inner_->fresh.pop_front();
  return c;
}

std::shared_ptr<Connection> Service::latest() const {
  std::lock_guard hold(inner_->lock);
  return inner_->latest;
}

size_t Service::openings() const {
  std::lock_guard hold(inner_->lock);
  return inner_->openings;
}

void Service::refuse_openings(int status) {
  std::lock_guard hold(inner_->lock);
  inner_->refuse = status;
}

void Service::stall_openings(bool stall) {
  std::lock_guard hold(inner_->lock);
  inner_->stall = stall;
}

void Service::close_openings(uint16_t code, std::string reason) {
  std::lock_guard hold(inner_->lock);
  inner_->close_code = code;
  inner_->close_reason = std::move(reason);
}

void Service::script_link_answer(int status, std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard hold(inner_->lock);
  inner_->link_answer = Inner::Scripted{status, std::move(body), std::move(headers)};
}

std::vector<Json> Service::link_requests() const {
  std::lock_guard hold(inner_->lock);
  return inner_->link_requests;
}

Connection::~Connection() = default;

std::optional<std::string> Connection::next_text(milliseconds timeout) {
  std::unique_lock hold(inner_->lock);
  if (!inner_->changed.wait_for(hold, timeout, [&] { return !inner_->texts.empty(); })) return std::nullopt;
  auto text = std::move(inner_->texts.front());
  inner_->texts.pop_front();
  return text;
}

std::optional<Json> Connection::next_json(milliseconds timeout) {
  // The frame is taken out of the queue before it is parsed, so a frame that is not JSON is lost,
  // not kept.
  auto text = next_text(timeout);
  if (!text) return std::nullopt;
  auto value = tillerd::json::parse(*text);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<Json> Connection::reply(const Json& id, milliseconds timeout) {
  std::unique_lock hold(inner_->lock);
  std::optional<Json> found;
  auto look = [&] {
    for (auto it = inner_->texts.begin(); it != inner_->texts.end(); ++it) {
      auto value = tillerd::json::parse(*it);
      // A message with a `method` is a request from the other side, even when its id matches, so
      // it is left in the queue.
      if (value && value->is_object() && value->contains("id") && (*value)["id"] == id && !value->contains("method")) {
        found = std::move(*value);
        // The loop returns right after the erase, so the invalidated iterator is never used again.
        inner_->texts.erase(it);
        return true;
      }
    }
    return false;
  };
  // Every wakeup parses the whole queue again. The result of wait_for is not needed, because
  // `found` stays empty on timeout.
  inner_->changed.wait_for(hold, timeout, look);
  return found;
}

void Connection::send(const std::string& text) {
  // The lambda holds its own reference to Inner and its own copy of the text, so the work can run
  // after this `Connection` is gone.
  auto inner = inner_;
  inner->running->post([inner, text] { inner->send(text); });
}

void Connection::send(const Json& value) { send(tillerd::json::compact(value)); }

// The counter is atomic, so ids from different threads are distinct; the first id is 1.
int64_t Connection::next_id() { return ++inner_->ids; }

std::optional<Json> Connection::request(const std::string& method, const Json& params, milliseconds timeout) {
  int64_t id = next_id();
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // A null `params` leaves the member out of the message altogether.
  if (!params.is_null()) message["params"] = params;
  send(message);
  return reply(id, timeout);
}

void Connection::close(uint16_t code, const std::string& reason) {
  auto inner = inner_;
  websocket::close_reason why;
  why.code = code;
  // The reason is cut to the capacity of the fixed-size reason field.
  why.reason = reason.substr(0, why.reason.max_size());
  inner->running->post([inner, why] { inner->close(why); });
}

void Connection::close_without_payload() {
  auto inner = inner_;
  inner->running->post([inner] { inner->close(websocket::close_reason{}); });
}

void Connection::drop() {
  auto inner = inner_;
  inner->running->post([inner] { inner->drop(); });
}

void Connection::pause_reading() {
  auto inner = inner_;
  inner->running->post([inner] { inner->pause(true); });
}

void Connection::resume_reading() {
  auto inner = inner_;
  inner->running->post([inner] { inner->pause(false); });
}

void Connection::go_silent() {
  auto inner = inner_;
  inner->running->post([inner] { inner->silence(); });
}

std::vector<std::chrono::steady_clock::time_point> Connection::pings() const {
  std::lock_guard hold(inner_->lock);
  return inner_->pings;
}

bool Connection::wait_pings(size_t count, milliseconds timeout) const {
  std::unique_lock hold(inner_->lock);
  // The count is the total number of pings since the connection opened, not the pings that arrive
  // during this wait.
  return inner_->changed.wait_for(hold, timeout, [&] { return inner_->pings.size() >= count; });
}

bool Connection::wait_gone(milliseconds timeout) const {
  std::unique_lock hold(inner_->lock);
  return inner_->changed.wait_for(hold, timeout, [&] { return inner_->gone; });
}

bool Connection::gone() const {
  std::lock_guard hold(inner_->lock);
  return inner_->gone;
}

std::string Connection::authorization() const {
  std::lock_guard hold(inner_->lock);
  return inner_->authorization;
}

}  // namespace standin
