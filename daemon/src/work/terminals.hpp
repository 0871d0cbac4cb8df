// The terminal owner: where the terminals live, in the holder process (so
// they outlive this daemon) or, when no holder can be reached, in this
// process. Chosen once per run and never changed; each operation forwards to
// the one it holds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "error.hpp"
#include "json.hpp"
#include "surfaces/command_run.hpp"
#include "surfaces/sink.hpp"

namespace tillerd::surfaces {
class Surfaces;
}
namespace tillerd::held {
class Held;
}

namespace tillerd::work {

class Terminals {
 public:
  using Local = std::shared_ptr<surfaces::Surfaces>;
  using Held = std::shared_ptr<held::Held>;

  // The holder for this key (the configuration file's path) when it can be
  // reached; else, with a warning, terminals that end with this process.
  static Terminals reach(const std::string& key);
  explicit Terminals(Local local) : where_(std::move(local)) {}
  explicit Terminals(Held held) : where_(std::move(held)) {}

  // The definitions of the terminal tools, in their order.
  Json tools() const;
  // Runs a terminal tool for `by`: nothing when `name` is not one.
  std::optional<Result<Json>> run(const std::string& name, const Json& arguments, const std::string& by) const;
  // Runs a command in the caller's own terminal.
  Result<surfaces::CommandRun> run_command(const std::string& by, const std::string& command,
                                           const std::optional<std::string>& terminal, const std::string& cwd,
                                           std::chrono::milliseconds timeout) const;
  // Answers a person-side "surfaces/" request.
  Result<Json> request(const std::string& method, const Json& params) const;
  // A session opened; the terminals' notifications go to `sink`.
  void connected(surfaces::Sink sink) const;
  // The session ended.
  void disconnected() const;
  // The computer was unlinked: terminals kept for it end.
  void unlinked() const;

  const std::variant<Local, Held>& where() const { return where_; }

 private:
  std::variant<Local, Held> where_;
};

}  // namespace tillerd::work
