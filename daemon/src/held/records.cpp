/*
 * Turns one request line, and the params of "tool" and "runCommand", into typed records. Each
 * record is read against a record::Shape that names its fields, their kinds and, with a trailing
 * false, the ones that may be absent. record::parse reads a raw line under the wire's nesting
 * bound, while record::read takes a JSON value that has already been parsed.
 */
#include "held/records.hpp"

#include "held/wire.hpp"
#include "record.hpp"

namespace tillerd::held {
namespace {

using record::Kind;

// The quoted shape names are what the reader's type errors quote back to the daemon.
const record::Shape request_shape{
    "struct Request", {{"id", Kind::u64, false}, {"method", Kind::text}, {"params", Kind::any, false}}};
const record::Shape tool_shape{"struct Tool", {{"name", Kind::text}, {"arguments", Kind::any}, {"by", Kind::text}}};
const record::Shape run_command_shape{"struct RunCommand",
                                      {{"by", Kind::text},
                                       {"command", Kind::text},
                                       {"terminal", Kind::text, false},
                                       {"cwd", Kind::text},
                                       {"timeout_ms", Kind::u64}}};

}  // namespace

Result<Request> Request::parse(std::string_view line) {
  auto f = record::parse(line, request_shape, wire::deepest_line);
  if (!f) return std::move(f).error();
  return Request{f->optional_u64("id"), f->text("method"), f->any("params")};
}

Result<Tool> Tool::from(const Json& params) {
  auto f = record::read(params, tool_shape);
  if (!f) return std::move(f).error();
  return Tool{f->text("name"), f->any("arguments"), f->text("by")};
}

Result<RunCommand> RunCommand::from(const Json& params) {
  auto f = record::read(params, run_command_shape);
  if (!f) return std::move(f).error();
  // timeout_ms is required and unbounded here; serve's answer clamps it to the milliseconds range
  // before running the command.
  return RunCommand{f->text("by"), f->text("command"), f->optional_text("terminal"), f->text("cwd"),
                    f->u64("timeout_ms")};
}

}  // namespace tillerd::held
