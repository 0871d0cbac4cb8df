// One TCP connection to the stand-in, over plain TCP or TLS: its HTTP
// request, answered (link requests, refused openings) or turned into a
// WebSocket `Peer`. A peer reads frames into its `Connection::Inner` (where
// callers wait on them) and writes what callers queue, one frame at a time,
// all on the I/O thread.
//
// These are templates over the stream, made once for each in a file of its
// own (serve_plain.cpp, serve_tls.cpp) so that the two compile apart;
// nothing else includes this header.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include "json.hpp"
#include "state.hpp"

namespace standin::serving {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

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

}  // namespace standin::serving
