// Placeholder until the terminals stand.
#include "surfaces/terminal.hpp"

namespace tillerd::surfaces {

tillerd::Status Shared::controls(const std::string& by) const {
  if (!controller || *controller == by) return {};
  return Error("someone else controls this terminal now: read it, and wait until they hand it back");
}

Terminal::Terminal(std::string id, std::optional<std::string> name, uint64_t opened_at, bool commands_only,
                   bool integrated, Shared initial)
    : id_(std::move(id)),
      name_(std::move(name)),
      opened_at_(opened_at),
      commands_only_(commands_only),
      integrated_(integrated),
      shared_(std::move(initial)) {}

Terminal::Locked Terminal::shared() { return Locked{std::unique_lock(shared_lock_), shared_}; }

std::string Terminal::title(const Shared& state) const { return state.title; }

Json Terminal::describe() { return Json{{"id", id_}, {"kind", "terminal"}}; }

}  // namespace tillerd::surfaces
