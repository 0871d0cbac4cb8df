// The stand-in's I/O runs on one thread: an accept loop, and for each TCP
// connection one coroutine that reads its HTTP request and either answers it
// (link requests, refused openings) or turns it into a WebSocket `Peer`.
// A peer reads frames into its `Connection::Inner` (where callers wait on
// them) and writes what callers queue, one frame at a time. Callers reach a
// peer only by posting to the I/O thread, and only while the service runs.
#include "service.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

namespace standin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// What the running service shares with its connections: whether posting to
// the I/O thread is still allowed.
struct Running {
  std::mutex lock;
  bool on = true;
  net::io_context* io = nullptr;

  template <class F>
  void post(F&& f) {
    std::lock_guard hold(lock);
    if (on) net::post(*io, std::forward<F>(f));
  }
};

struct Connection::Inner {
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::deque<std::string> texts;
  std::vector<Clock::time_point> pings;
  bool gone = false;
  std::string authorization;
  std::atomic<int64_t> ids{0};
  std::shared_ptr<Running> running;
  // Set by the peer; run on the I/O thread.
  std::function<void(std::string)> send;
  std::function<void(std::optional<websocket::close_reason>)> close;
  std::function<void()> drop;
  std::function<void()> silence;
  std::function<void(bool)> pause;

  void arrived(std::string text) {
    {
      std::lock_guard hold(lock);
      texts.push_back(std::move(text));
    }
    changed.notify_all();
  }
  void ended() {
    {
      std::lock_guard hold(lock);
      gone = true;
    }
    changed.notify_all();
  }
};

struct Service::Inner {
  net::io_context io{1};
  std::shared_ptr<Running> running = std::make_shared<Running>();
  tcp::acceptor acceptor{io};
  std::optional<net::ssl::context> tls;
  std::thread thread;

  mutable std::mutex lock;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Connection>> fresh;
  std::shared_ptr<Connection> latest;
  size_t openings = 0;
  int refuse = 0;
  bool stall = false;
  uint16_t close_code = 0;  // close every connection as it opens
  std::string close_reason;
  struct Scripted {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::optional<Scripted> link_answer;
  std::vector<Json> link_requests;
  std::vector<std::shared_ptr<void>> stalled;  // sockets kept open without an answer
  std::vector<int> kept;                       // sockets of silent connections

  ~Inner() {
    for (int fd : kept) ::close(fd);
  }
};

namespace {

void say(const Options& options, const std::string& line) {
  if (options.print) options.print(line);
}

template <class Stream>
struct Peer : std::enable_shared_from_this<Peer<Stream>> {
  explicit Peer(Stream&& stream) : ws(std::move(stream)), resume(ws.get_executor()) {}

  websocket::stream<Stream> ws;
  using Out = std::variant<std::string, std::optional<websocket::close_reason>>;
  std::deque<Out> outbox;
  bool writing = false;
  bool silent = false;
  bool paused = false;
  net::steady_timer resume;  // waited on while paused; cancelled to resume
  std::shared_ptr<Connection::Inner> inner;

  void pause(bool on) {
    paused = on;
    if (!on) resume.cancel();
  }

  void queue(Out out) {
    if (silent) return;
    outbox.push_back(std::move(out));
    if (!writing) {
      writing = true;
      net::co_spawn(ws.get_executor(), drain(this->shared_from_this()), net::detached);
    }
  }

  static net::awaitable<void> drain(std::shared_ptr<Peer> self) {
    while (!self->outbox.empty() && !self->silent) {
      Out out = std::move(self->outbox.front());
      self->outbox.pop_front();
      error_code ec;
      if (auto* text = std::get_if<std::string>(&out)) {
        self->ws.text(true);
        co_await self->ws.async_write(net::buffer(*text), net::redirect_error(net::use_awaitable, ec));
      } else {
        auto& reason = std::get<1>(out);
        co_await self->ws.async_close(reason ? *reason : websocket::close_reason{},
                                      net::redirect_error(net::use_awaitable, ec));
      }
      if (ec) break;
    }
    self->writing = false;
  }

  void drop_now() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Returns a descriptor of the socket that the service keeps open.
  int silence_now() {
    silent = true;
    auto& socket = beast::get_lowest_layer(ws).socket();
    // Keep the real socket open on a descriptor of our own, and put
    // /dev/null under the WebSocket layer's descriptor: whatever it reads,
    // shuts down or closes from now on, the computer sees nothing at all
    // (no pongs, no close, no end of stream) until the service goes.
    int fd = socket.native_handle();
    int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup3(null, fd, O_CLOEXEC);
      ::close(null);
    }
    return kept;
  }
};

template <class Stream>
net::awaitable<void> run_peer(std::shared_ptr<Peer<Stream>> peer, const Options& options) {
  auto inner = peer->inner;
  peer->ws.control_callback([raw = inner.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    {
      std::lock_guard hold(raw->lock);
      raw->pings.push_back(Clock::now());
    }
    raw->changed.notify_all();
  });
  peer->ws.read_message_max(options.max_message);
  beast::flat_buffer buffer;
  while (true) {
    while (peer->paused && !peer->silent) {
      peer->resume.expires_at(net::steady_timer::time_point::max());
      error_code ignored;
      co_await peer->resume.async_wait(net::redirect_error(net::use_awaitable, ignored));
    }
    // One message, a piece at a time: each piece holds at most one frame, so
    // the pieces are at least as many as the fragments it came in.
    error_code ec;
    size_t pieces = 0;
    do {
      co_await peer->ws.async_read_some(buffer, 1 << 20, net::redirect_error(net::use_awaitable, ec));
      ++pieces;
    } while (!ec && !peer->ws.is_message_done() && pieces <= options.max_fragments);
    if (peer->silent) co_return;  // as if it never heard anything again
    if (!ec && pieces > options.max_fragments) {
      say(options, fmt::format("closing: a message in more than {} fragments", options.max_fragments));
      peer->queue(websocket::close_reason(websocket::close_code::policy_error, "too many fragments"));
      while (!ec) {
        buffer.consume(buffer.size());
        co_await peer->ws.async_read_some(buffer, 1 << 20, net::redirect_error(net::use_awaitable, ec));
      }
    }
    if (ec) {
      if (ec == websocket::error::closed || ec == net::error::operation_aborted) {
        say(options, "connection closed");
      } else {
        say(options, fmt::format("connection ended: {}", ec.message()));
      }
      inner->ended();
      co_return;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (!peer->ws.got_text()) continue;
    say(options, fmt::format("<- {}", text));
    inner->arrived(std::move(text));
  }
}

template <class Stream>
net::awaitable<void> serve_http(Service::Inner* service, Stream stream, const Options& options) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  error_code ec;
  co_await http::async_read(stream, buffer, request, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;

  auto answer = [&](int status, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers) -> net::awaitable<void> {
    http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
    response.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : headers) response.set(name, value);
    response.body() = std::move(body);
    response.keep_alive(false);
    response.prepare_payload();
    error_code ignored;
    co_await http::async_write(stream, response, net::redirect_error(net::use_awaitable, ignored));
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  };

  std::string target(request.target());
  if (websocket::is_upgrade(request) && target == "/api/computers/connect") {
    std::string authorization(request[http::field::authorization]);
    int refuse;
    {
      std::lock_guard hold(service->lock);
      ++service->openings;
      refuse = service->refuse;
    }
    if (refuse == 0 && authorization != "Bearer " + options.token) refuse = 401;
    if (refuse != 0) {
      say(options, fmt::format("opening refused with {}", refuse));
      co_await answer(refuse, R"({"message":"this computer is not linked"})", {});
      co_return;
    }
    auto peer = std::make_shared<Peer<Stream>>(std::move(stream));
    auto limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
    limits.idle_timeout = websocket::stream_base::none();  // silence is the daemon's to notice
    peer->ws.set_option(limits);
    co_await peer->ws.async_accept(request, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;

    auto inner = std::make_shared<Connection::Inner>();
    inner->authorization = authorization;
    inner->running = service->running;
    std::weak_ptr<Peer<Stream>> weak = peer;
    inner->send = [weak](std::string text) {
      if (auto p = weak.lock()) p->queue(std::move(text));
    };
    inner->close = [weak](std::optional<websocket::close_reason> reason) {
      if (auto p = weak.lock()) p->queue(std::move(reason));
    };
    inner->drop = [weak] {
      if (auto p = weak.lock()) p->drop_now();
    };
    inner->pause = [weak](bool on) {
      if (auto p = weak.lock()) p->pause(on);
    };
    inner->silence = [weak, service] {
      auto p = weak.lock();
      if (!p || p->silent) return;
      int kept = p->silence_now();
      std::lock_guard hold(service->lock);
      if (kept >= 0) service->kept.push_back(kept);
    };
    peer->inner = inner;
    auto connection = std::shared_ptr<Connection>(new Connection(inner));
    {
      std::lock_guard hold(service->lock);
      service->fresh.push_back(connection);
      service->latest = connection;
    }
    service->changed.notify_all();
    say(options, "connection opened");
    uint16_t close_code;
    std::string close_reason;
    {
      std::lock_guard hold(service->lock);
      close_code = service->close_code;
      close_reason = service->close_reason;
    }
    if (close_code != 0) {
      websocket::close_reason why(close_code);
      why.reason = close_reason.substr(0, why.reason.max_size());
      say(options, fmt::format("closing it at once with {}", close_code));
      peer->queue(why);
    }
    co_await run_peer(peer, options);
    co_return;
  }

  if (request.method() == http::verb::post && target == "/api/computers/link") {
    std::optional<Service::Inner::Scripted> scripted;
    {
      std::lock_guard hold(service->lock);
      scripted = service->link_answer;
    }
    auto body = tillerd::json::parse(request.body());
    {
      std::lock_guard hold(service->lock);
      service->link_requests.push_back(body ? *body : Json(request.body()));
    }
    say(options, fmt::format("link request: {}", request.body()));
    if (scripted) {
      co_await answer(scripted->status, scripted->body, scripted->headers);
      co_return;
    }
    if (!body || !body->is_object() || body->value("code", Json()) != options.code) {
      co_await answer(400, R"({"message":"this link code is not valid"})", {});
      co_return;
    }
    Json linked{{"computer", options.computer}, {"token", options.token}, {"organization", options.organization}};
    co_await answer(200, tillerd::json::compact(linked), {});
    co_return;
  }
  co_await answer(404, R"({"message":"nothing here"})", {});
}

net::awaitable<void> accept_loop(Service::Inner* service, const Options* options) {
  while (true) {
    error_code ec;
    co_await service->acceptor.async_wait(tcp::acceptor::wait_read, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    // Accepted sockets are close-on-exec: processes that tests start later
    // must not hold them open.
    int fd = ::accept4(service->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    tcp::socket socket(service->io);
    socket.assign(service->acceptor.local_endpoint().protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    bool stall;
    {
      std::lock_guard hold(service->lock);
      stall = service->stall;
    }
    if (stall) {
      std::lock_guard hold(service->lock);
      service->stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      continue;
    }
    if (service->tls) {
      auto handshake = [](Service::Inner* service, tcp::socket socket,
                          const Options* options) -> net::awaitable<void> {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *service->tls);
        error_code ec;
        co_await stream.async_handshake(net::ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          say(*options, fmt::format("TLS handshake failed: {}", ec.message()));
          co_return;
        }
        co_await serve_http(service, std::move(stream), *options);
      };
      net::co_spawn(service->io, handshake(service, std::move(socket), options), net::detached);
    } else {
      net::co_spawn(service->io, serve_http(service, beast::tcp_stream(std::move(socket)), *options), net::detached);
    }
  }
}

}  // namespace

Service::Service(Options options) : options_(std::move(options)), inner_(std::make_unique<Inner>()) {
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
  inner_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  inner_->acceptor.bind(at);
  inner_->acceptor.listen();
  net::co_spawn(inner_->io, accept_loop(inner_.get(), &options_), net::detached);
  inner_->thread = std::thread([io = &inner_->io] { io->run(); });
}

Service::~Service() {
  {
    std::lock_guard hold(inner_->running->lock);
    inner_->running->on = false;
  }
  inner_->io.stop();
  inner_->thread.join();
  // The peers and their sockets go with the context, the last member of
  // Inner to be destroyed; connections that callers still hold find the
  // service gone.
}

std::string Service::url() const {
  return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", options_.name, port());
}

uint16_t Service::port() const { return inner_->acceptor.local_endpoint().port(); }

std::shared_ptr<Connection> Service::next_connection(milliseconds timeout) {
  std::unique_lock hold(inner_->lock);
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
      if (value && value->is_object() && value->contains("id") && (*value)["id"] == id && !value->contains("method")) {
        found = std::move(*value);
        inner_->texts.erase(it);
        return true;
      }
    }
    return false;
  };
  inner_->changed.wait_for(hold, timeout, look);
  return found;
}

void Connection::send(const std::string& text) {
  auto inner = inner_;
  inner->running->post([inner, text] { inner->send(text); });
}

void Connection::send(const Json& value) { send(tillerd::json::compact(value)); }

int64_t Connection::next_id() { return ++inner_->ids; }

std::optional<Json> Connection::request(const std::string& method, const Json& params, milliseconds timeout) {
  int64_t id = next_id();
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  send(message);
  return reply(id, timeout);
}

void Connection::close(uint16_t code, const std::string& reason) {
  auto inner = inner_;
  websocket::close_reason why;
  why.code = code;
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
