// The person's side of the terminals: the service's terminal view lists,
// opens, types into, closes, attaches to, detaches from and resizes
// terminals, and takes control of them and hands it back. Control moves
// only here; the agent's tools just read it.
#include <fmt/format.h>

#include <algorithm>

#include "test_time.hpp"
#include "surfaces/surfaces.hpp"

namespace tillerd::surfaces {
namespace {

// How long typing for the person may wait on a program that is not reading.
constexpr std::chrono::seconds input_limit{30};

// A text parameter, when present as a JSON string.
std::optional<std::string> text(const Json& params, const char* name) {
  if (!params.is_object()) return std::nullopt;
  auto found = params.find(name);
  if (found == params.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Result<std::string> required(const Json& params, const char* name, const char* missing) {
  auto value = text(params, name);
  if (!value) return Error(missing);
  return std::move(*value);
}

Result<std::string> surface(const Json& params) { return required(params, "surface", "say which surface"); }
Result<std::string> by(const Json& params) { return required(params, "by", "say who asks"); }

// A count as a non-negative JSON integer, brought within [least, most].
Result<uint16_t> count(const Json& params, const char* name, uint16_t least, uint16_t most) {
  const Json* value = nullptr;
  if (params.is_object()) {
    auto found = params.find(name);
    if (found != params.end()) value = &*found;
  }
  uint64_t given = 0;
  if (value && value->is_number_unsigned()) {
    given = value->get<uint64_t>();
  } else if (value && value->is_number_integer() && value->get<int64_t>() >= 0) {
    given = static_cast<uint64_t>(value->get<int64_t>());
  } else {
    return Error(fmt::format("say how many {}", name));
  }
  return static_cast<uint16_t>(std::clamp<uint64_t>(given, least, most));
}

// Allowed when nobody or `who` controls the terminal.
Status controlled_by(Terminal& terminal, const Json& params) {
  auto locked = terminal.shared();
  auto who = by(params);
  if (!who) return std::move(who).error();
  return locked->controls(*who);
}

Result<Json> open_request(Surfaces& surfaces, const Json& params) {
  auto request = Open::from(params);
  if (!request) return std::move(request).error();
  auto opened = surfaces.open(*request);
  if (!opened) return std::move(opened).error();
  return Json{{"surface", std::move(*opened)}};
}

Result<Json> input_request(Surfaces& surfaces, const Json& params) {
  auto data = required(params, "data", "say what to type");
  if (!data) return std::move(data).error();
  auto id = surface(params);
  if (!id) return std::move(id).error();
  auto terminal = surfaces.terminal(*id);
  if (!terminal) return std::move(terminal).error();
  if (auto allowed = controlled_by(**terminal, params); !allowed) return std::move(allowed).error();
  // Bounded, so a program that reads nothing cannot hold up every later
  // request of the person, which are answered one at a time.
  auto deadline = Clock::now() + scaled_for_tests(input_limit);
  if (auto wrote = (*terminal)->write(*data, deadline); !wrote) return std::move(wrote).error();
  return Json::object();
}

Result<Json> close_request(Surfaces& surfaces, const Json& params) {
  auto id = surface(params);
  if (!id) return std::move(id).error();
  if (auto closed = surfaces.close(*id); !closed) return std::move(closed).error();
  return Json::object();
}

Result<Json> attach_request(Surfaces& surfaces, const Json& params) {
  auto id = surface(params);
  if (!id) return std::move(id).error();
  auto terminal = surfaces.terminal(*id);
  if (!terminal) return std::move(terminal).error();
  auto attached = (*terminal)->attach();
  if (!attached) return std::move(attached).error();
  return Json{{"surface", (*terminal)->describe()}, {"seq", attached->second}, {"screen", std::move(attached->first)}};
}

Result<Json> detach_request(Surfaces& surfaces, const Json& params) {
  auto id = surface(params);
  if (!id) return std::move(id).error();
  // A terminal that has gone streams nothing any more: nothing to report.
  if (auto terminal = surfaces.terminal(*id)) (*terminal)->shared()->streaming = false;
  return Json::object();
}

Result<Json> resize_request(Surfaces& surfaces, const Json& params) {
  auto id = surface(params);
  if (!id) return std::move(id).error();
  auto terminal = surfaces.terminal(*id);
  if (!terminal) return std::move(terminal).error();
  if (auto allowed = controlled_by(**terminal, params); !allowed) return std::move(allowed).error();
  auto cols = count(params, "cols", 10, 500);
  if (!cols) return std::move(cols).error();
  auto rows = count(params, "rows", 4, 300);
  if (!rows) return std::move(rows).error();
  if (auto resized = surfaces.resize(**terminal, *cols, *rows); !resized) return std::move(resized).error();
  return Json::object();
}

// Control changes: each answers whether it changed anything.
using Handing = bool (*)(Shared& state, const std::string& who);

// `who` takes control, remembering whom it was taken from.
bool take(Shared& state, const std::string& who) {
  if (state.controller == who) return false;
  state.handed_from = std::move(state.controller);
  state.controller = who;
  return true;
}

// When `who` holds control, it goes back to whom it was taken from.
bool give_back(Shared& state, const std::string& who) {
  if (state.controller != who) return false;
  state.controller = std::move(state.handed_from);
  state.handed_from.reset();
  return true;
}

// Changes control under the lock and announces the list after a change.
Result<Json> hand(Surfaces& surfaces, const Json& params, Handing handing) {
  auto id = surface(params);
  if (!id) return std::move(id).error();
  auto who = by(params);
  if (!who) return std::move(who).error();
  auto terminal = surfaces.terminal(*id);
  if (!terminal) return std::move(terminal).error();
  bool changed = handing(*(*terminal)->shared(), *who);
  if (changed) surfaces.changed();
  return Json::object();
}

}  // namespace

Result<Json> Surfaces::request(const std::string& method, const Json& params) {
  if (method == "surfaces/list") return Json{{"surfaces", list()}};
  if (method == "surfaces/open") return open_request(*this, params);
  if (method == "surfaces/input") return input_request(*this, params);
  if (method == "surfaces/close") return close_request(*this, params);
  if (method == "surfaces/attach") return attach_request(*this, params);
  if (method == "surfaces/detach") return detach_request(*this, params);
  if (method == "surfaces/resize") return resize_request(*this, params);
  if (method == "surfaces/control") return hand(*this, params, take);
  if (method == "surfaces/release") return hand(*this, params, give_back);
  return Error(fmt::format("there is no method '{}'", method));
}

}  // namespace tillerd::surfaces
