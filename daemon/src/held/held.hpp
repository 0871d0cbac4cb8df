// The holder client: the daemon's connection to the holder process that
// keeps the terminals, found or started by the configuration file's path.
//
// Threads: every call blocks its caller; one reply reader thread per Held
// matches replies to calls by id, so many calls may wait at once. Three
// locks (writer, pending calls, sink), never two held together.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "json.hpp"
#include "surfaces/command_run.hpp"
#include "surfaces/sink.hpp"

namespace tillerd::held {

class Held {
 public:
  // Finds or starts the holder for this key (the configuration file's path) and connects to it.
  static Result<std::shared_ptr<Held>> reach(const std::string& key);
  // Connects to a holder socket and checks its greeting.
  static Result<std::shared_ptr<Held>> connect(const std::string& socket);
  ~Held();

  // One numbered request and its reply, without a time limit.
  Result<Json> call(const std::string& method, Json params);
  // Writes one line to the holder.
  Status tell(const Json& message);

  // Runs a terminal tool in the holder; nothing when `name` is not one.
  std::optional<Result<Json>> run(const std::string& name, const Json& arguments, const std::string& by);
  Result<surfaces::CommandRun> run_command(const std::string& by, const std::string& command,
                                           const std::optional<std::string>& terminal, const std::string& cwd,
                                           std::chrono::milliseconds timeout);
  // A person-side "surfaces/" request, answered in the holder.
  Result<Json> request(const std::string& method, const Json& params);

  void connected(surfaces::Sink sink);
  void disconnected();
  // Ends the holder and its terminals.
  void stop();

 private:
  Held();
  struct Inside;
  std::shared_ptr<Inside> inside_;
};

// The socket's and the log's paths in the private folder for a key.
std::string socket_name(const std::string& key);  // "h" + 16 hex digits of FNV-1a 64 + ".sock"
std::string log_name(const std::string& key);     // the same with ".log"
// The one-daemon lock in the private folder, for a configuration whose own
// folder takes no lock file: the same with ".lock".
std::string lock_name(const std::string& key);

}  // namespace tillerd::held
