/*
 * Converts a terminal command run to and from JSON tagged by "kind". Reading checks the tag first,
 * then reads the variant's fields against a fixed shape whose name shows up in the errors.
 */
#include "surfaces/command_run.hpp"

#include <fmt/format.h>

#include <limits>

#include "record.hpp"

namespace tillerd::surfaces {
namespace {

// Lists exit_code as any, so that exit_code_of can give i32-style messages; pwd is the one
// optional field.
const record::Shape ended_shape{
    "struct variant CommandRun::Ended",
    {{"terminal", record::Kind::text},
     {"exit_code", record::Kind::any},  // i32, checked below
     {"output", record::Kind::text},
     {"pwd", record::Kind::text, false}},
};

const record::Shape running_shape{
    "struct variant CommandRun::Running",
    {{"terminal", record::Kind::text}},
};

// The unsigned branch has to come first, because a large unsigned value read as int64_t could
// wrap. For example, 4294967295 is refused and -1 gives -1. Anything that is neither kind of
// integer gets the "invalid type" message.
Result<int32_t> exit_code_of(const Json& value) {
  constexpr int64_t low = std::numeric_limits<int32_t>::min();
  constexpr int64_t high = std::numeric_limits<int32_t>::max();
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > uint64_t(high)) {
      return Error(fmt::format("invalid value: {}, expected i32", record::unexpected(value)));
    }
    return static_cast<int32_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < low || v > high) return Error(fmt::format("invalid value: {}, expected i32", record::unexpected(value)));
    return static_cast<int32_t>(v);
  }
  return Error(fmt::format("invalid type: {}, expected i32", record::unexpected(value)));
}

}  // namespace

// A missing pwd is written as JSON null rather than left out. Any value that is neither ended nor
// running falls through to "unmarked".
Json command_run_json(const CommandRun& run) {
  if (const auto* ended = std::get_if<CommandEnded>(&run)) {
    return Json{{"kind", "ended"},
                {"terminal", ended->terminal},
                {"exit_code", ended->exit_code},
                {"output", ended->output},
                {"pwd", ended->pwd ? Json(*ended->pwd) : Json(nullptr)}};
  }
  if (const auto* running = std::get_if<CommandRunning>(&run)) {
    return Json{{"kind", "running"}, {"terminal", running->terminal}};
  }
  return Json{{"kind", "unmarked"}};
}

// A non-object, a missing kind or a kind that is not a string each fails before any shape is read.
Result<CommandRun> command_run_from(const Json& value) {
  if (!value.is_object()) {
    return Error(fmt::format("invalid type: {}, expected internally tagged enum CommandRun",
                             record::unexpected(value)));
  }
  auto kind = value.find("kind");
  if (kind == value.end()) return Error("missing field `kind`");
  if (!kind->is_string()) {
    return Error(fmt::format("invalid type: {}, expected variant identifier", record::unexpected(*kind)));
  }
  if (*kind == "running") {
    auto fields = record::read(value, running_shape);
    if (!fields) return std::move(fields).error();
    return CommandRun(CommandRunning{fields->text("terminal")});
  }
  // The ended shape is read first, so a missing terminal or output is reported before the exit
  // code is checked.
  if (*kind == "ended") {
    auto fields = record::read(value, ended_shape);
    if (!fields) return std::move(fields).error();
    auto exit_code = exit_code_of(fields->any("exit_code"));
    if (!exit_code) return std::move(exit_code).error();
    return CommandRun(
        CommandEnded{fields->text("terminal"), *exit_code, fields->text("output"), fields->optional_text("pwd")});
  }
  if (*kind == "unmarked") return CommandRun(CommandUnmarked{});
  // An unknown kind string is echoed in the error, along with the three accepted ones.
  return Error(fmt::format("unknown variant `{}`, expected one of `ended`, `running`, `unmarked`",
                           kind->get<std::string>()));
}

}  // namespace tillerd::surfaces
