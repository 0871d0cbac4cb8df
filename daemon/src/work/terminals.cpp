/*
 * Forwards each terminal operation to the one place the variant holds: a handle to the holder
 * process, or the in-process Surfaces. Every method first tries the Held alternative, then takes
 * Local with std::get. reach picks which of the two is stored, and the constructors take either
 * one directly.
 */
#include "work/terminals.hpp"

#include "held/held.hpp"
#include "log.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces/tools.hpp"

namespace tillerd::work {

Terminals Terminals::reach(const std::string& key) {
  // When the holder can't be reached, a warning is logged and fresh local terminals are made, so
  // reach always returns usable terminals.
  auto held = held::Held::reach(key);
  if (held) return Terminals(std::move(*held));
  log::warn(log::target::linked, "terminals end with this process: {}", held.error().short_form());
  return Terminals(surfaces::Surfaces::make());
}

Json Terminals::tools() const { return surfaces::tools(); }

std::optional<Result<Json>> Terminals::run(const std::string& name, const Json& arguments,
                                           const std::string& by) const {
  if (auto* held = std::get_if<Held>(&where_)) return (*held)->run(name, arguments, by);
  // For local terminals the free function surfaces::run decides whether `name` is a terminal tool,
  // answering nothing when it isn't.
  return surfaces::run(std::get<Local>(where_), name, arguments, by);
}

Result<surfaces::CommandRun> Terminals::run_command(const std::string& by, const std::string& command,
                                                    const std::optional<std::string>& terminal,
                                                    const std::string& cwd,
                                                    std::chrono::milliseconds timeout) const {
  if (auto* held = std::get_if<Held>(&where_)) return (*held)->run_command(by, command, terminal, cwd, timeout);
  return std::get<Local>(where_)->run_command(by, command, terminal, cwd, timeout);
}

Result<Json> Terminals::request(const std::string& method, const Json& params) const {
  if (auto* held = std::get_if<Held>(&where_)) return (*held)->request(method, params);
  return std::get<Local>(where_)->request(method, params);
}

void Terminals::connected(surfaces::Sink sink) const {
  // Returning the void call ends the function after forwarding to the holder, so the Local branch
  // below runs only when no holder is held.
  if (auto* held = std::get_if<Held>(&where_)) return (*held)->connected(std::move(sink));
  std::get<Local>(where_)->connected(std::move(sink));
}

void Terminals::disconnected() const {
  if (auto* held = std::get_if<Held>(&where_)) return (*held)->disconnected();
  std::get<Local>(where_)->disconnected();
}

void Terminals::unlinked() const {
  // Only a holder is stopped. Local terminals get no call here; they end with this process anyway.
  if (auto* held = std::get_if<Held>(&where_)) (*held)->stop();
}

}  // namespace tillerd::work
