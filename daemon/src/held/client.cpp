// Placeholder until the holder stands: no holder is ever reached.
#include "held/held.hpp"

namespace tillerd::held {

struct Held::Inside {};

Held::Held() = default;
Held::~Held() = default;
Result<std::shared_ptr<Held>> Held::reach(const std::string&) { return Error("there is no holder yet"); }
Result<std::shared_ptr<Held>> Held::connect(const std::string&) { return Error("there is no holder yet"); }
Result<Json> Held::call(const std::string&, Json) { return Error("there is no holder yet"); }
Status Held::tell(const Json&) { return Error("there is no holder yet"); }
std::optional<Result<Json>> Held::run(const std::string&, const Json&, const std::string&) { return std::nullopt; }
Result<surfaces::CommandRun> Held::run_command(const std::string&, const std::string&,
                                               const std::optional<std::string>&, const std::string&,
                                               std::chrono::milliseconds) {
  return Error("there is no holder yet");
}
Result<Json> Held::request(const std::string&, const Json&) { return Error("there is no holder yet"); }
void Held::connected(surfaces::Sink) {}
void Held::disconnected() {}
void Held::stop() {}
std::string socket_name(const std::string&) { return {}; }
std::string log_name(const std::string&) { return {}; }

}  // namespace tillerd::held
