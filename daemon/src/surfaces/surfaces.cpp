// Placeholder until the terminals stand: a registry that holds none.
#include "surfaces/surfaces.hpp"

namespace tillerd::surfaces {

struct Surfaces::Inside {};

Result<Open> Open::from(const Json&) { return Error("terminals are not built yet"); }

Surfaces::Surfaces() : inside_(std::make_unique<Inside>()) {}
Surfaces::~Surfaces() = default;
std::shared_ptr<Surfaces> Surfaces::make() { return std::shared_ptr<Surfaces>(new Surfaces()); }
Result<Json> Surfaces::open(const Open&) { return Error("terminals are not built yet"); }
Result<std::shared_ptr<Terminal>> Surfaces::terminal(const std::string& id) {
  return Error("there is no terminal " + id + ": it was closed or its shell exited");
}
Json Surfaces::list() { return Json::array(); }
void Surfaces::changed() {}
tillerd::Status Surfaces::close(const std::string& id) { return terminal(id).error(); }
void Surfaces::ended(const std::shared_ptr<Terminal>&) {}
tillerd::Status Surfaces::resize(Terminal&, uint16_t, uint16_t) { return Error("the terminal closed"); }
void Surfaces::connected(Sink) {}
void Surfaces::disconnected() {}
void Surfaces::notify(const std::string&, Json) {}
std::shared_ptr<Terminal> Surfaces::reserve_for(const std::string&) { return nullptr; }

}  // namespace tillerd::surfaces
