// A stand-in for the remote service, for tests, benchmarks and trying
// tillerd by hand. It serves the link endpoint (one link code, answered with
// a computer id, a token and an organization) and the WebSocket endpoint
// (checking the bearer token), over plain TCP or TLS on a loopback port.
// Every WebSocket connection becomes a `Connection` that the caller drives:
// read what arrived, send frames, and end it in each of the ways a real
// service can (close codes, a dropped TCP connection, silence).
//
// Threads: one thread runs the service's I/O. The public methods may be
// called from any thread; they hand work to that thread and wait on what it
// collected under each object's own lock (service lock, then a
// connection's lock, never the other way round).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace standin {

using std::chrono::milliseconds;
using Json = tillerd::Json;

struct Tls {
  std::string certificate_chain;  // PEM
  std::string private_key;        // PEM
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::string code = "STAND-IN-CODE";
  std::string computer = "computer-1";
  std::string token = "token-1";
  std::string organization = "organization-1";
  std::optional<Tls> tls;
  // The name put in the addresses the service gives out (url()).
  std::string name = "127.0.0.1";
  // Told one line for everything that happens, for a person to read.
  std::function<void(const std::string&)> print;
  // What the service takes in one message, as common WebSocket servers do:
  // a larger message is closed with 1009, one sent in more fragments than
  // this with 1008.
  size_t max_message = 100 << 20;
  size_t max_fragments = 16384;
};

class Service;

// One open WebSocket connection, as the service sees it.
class Connection {
 public:
  ~Connection();

  // The next text frame that arrived, in order; nothing when none comes in time.
  std::optional<std::string> next_text(milliseconds timeout);
  // The next text frame as JSON (a frame that is no JSON fails the wait).
  std::optional<Json> next_json(milliseconds timeout);
  // The first arrived message whose `id` equals `id`, taken out of the
  // arrivals (others stay); nothing when none comes in time.
  std::optional<Json> reply(const Json& id, milliseconds timeout);

  // Sends a text frame.
  void send(const std::string& text);
  void send(const Json& value);
  // Sends a request with a fresh numeric id and waits for its reply.
  std::optional<Json> request(const std::string& method, const Json& params, milliseconds timeout);
  // A fresh id for a request.
  int64_t next_id();

  // Ways to end: a close frame with a code and reason; one without payload;
  // the TCP connection dropped without any close frame; silence (nothing
  // read any more, so no pongs, and nothing written, the socket left open).
  void close(uint16_t code, const std::string& reason);
  void close_without_payload();
  void drop();
  void go_silent();
  // Stops reading (after the message being read, if any) until resumed:
  // what the daemon writes waits in the socket, and its pings go unanswered.
  void pause_reading();
  void resume_reading();

  // Pings received so far, and when.
  std::vector<std::chrono::steady_clock::time_point> pings() const;
  bool wait_pings(size_t count, milliseconds timeout) const;
  // True once the daemon's side has ended the connection (or it failed).
  bool wait_gone(milliseconds timeout) const;
  bool gone() const;
  // The Authorization header of the opening request.
  std::string authorization() const;

  struct Inner;
  explicit Connection(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<Inner> inner_;
};

class Service {
 public:
  // Starts listening; throws std::runtime_error when it cannot.
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // "http://127.0.0.1:<port>" (https and the configured name with TLS).
  std::string url() const;
  uint16_t port() const;
  const Options& options() const { return options_; }

  // The next WebSocket connection that opened (in order); nothing in time.
  std::shared_ptr<Connection> next_connection(milliseconds timeout);
  // The most recent open connection, if any.
  std::shared_ptr<Connection> latest() const;
  // WebSocket opening requests seen, accepted or not.
  size_t openings() const;

  // From now on, answer every WebSocket opening with this HTTP status (401
  // unlinks the computer); 0 goes back to accepting valid tokens.
  void refuse_openings(int status);
  // Accept TCP connections but never answer their requests.
  void stall_openings(bool stall);
  // From now on, close every WebSocket connection with this code and reason
  // as soon as it opens, before reading anything; 0 goes back to keeping them.
  void close_openings(uint16_t code, std::string reason = {});
  // Answer link requests with this status, body and extra headers instead of
  // checking the code.
  void script_link_answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
  // The bodies of the link requests received, in order.
  std::vector<Json> link_requests() const;

  struct Inner;

 private:
  Options options_;
  std::unique_ptr<Inner> inner_;
};

}  // namespace standin
