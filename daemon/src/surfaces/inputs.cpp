/*
 * Reads each terminal tool's arguments into its record, using a fixed strict shape per tool. A
 * shared helper maps null to an empty object and wraps any reader failure in one context message,
 * and each from() then picks out the required and optional fields by name.
 */
#include "surfaces/inputs.hpp"

#include "record.hpp"

namespace tillerd::surfaces {
namespace {

using record::Kind;

// Every tool shape is built with the same two flags set to true, so all five tools read their
// arguments the same way.
record::Shape strict(std::string_view name, std::vector<record::Field> fields) {
  return record::Shape{name, std::move(fields), true, true};
}

// Both fields are optional, so null or an empty object gives an OpenInput with neither field set.
const record::Shape open_shape =
    strict("struct OpenInput", {{"cwd", Kind::text, false}, {"command", Kind::text, false}});
const record::Shape read_shape =
    strict("struct ReadInput", {{"terminal", Kind::text}, {"lines", Kind::u64, false}});
// Only terminal is required here. Which of text and key is given is not checked in this file.
const record::Shape send_shape = strict("struct SendInput", {{"terminal", Kind::text},
                                                             {"text", Kind::text, false},
                                                             {"key", Kind::text, false},
                                                             {"until", Kind::text, false},
                                                             {"timeout", Kind::u64, false}});
const record::Shape wait_shape = strict(
    "struct WaitInput", {{"terminal", Kind::text}, {"until", Kind::text, false}, {"timeout", Kind::u64, false}});
const record::Shape close_shape = strict("struct CloseInput", {{"terminal", Kind::text}});

// Because of the null-to-object mapping, a call that sends no arguments fails only on the fields
// that are required, and names them.
Result<record::Fields> fields(const Json& arguments, const record::Shape& shape) {
  auto read = record::read(arguments.is_null() ? Json::object() : arguments, shape);
  if (!read) return std::move(read).error().context("these arguments don't fit the tool");
  return read;
}

}  // namespace

Result<OpenInput> OpenInput::from(const Json& arguments) {
  auto f = fields(arguments, open_shape);
  if (!f) return std::move(f).error();
  return OpenInput{f->optional_text("cwd"), f->optional_text("command")};
}

Result<ReadInput> ReadInput::from(const Json& arguments) {
  auto f = fields(arguments, read_shape);
  if (!f) return std::move(f).error();
  // The line count is taken as u64 and is not checked against any range here.
  return ReadInput{f->text("terminal"), f->optional_u64("lines")};
}

Result<SendInput> SendInput::from(const Json& arguments) {
  auto f = fields(arguments, send_shape);
  if (!f) return std::move(f).error();
  // The fields are passed in the shape's order: terminal, text, key, until, timeout.
  return SendInput{f->text("terminal"), f->optional_text("text"), f->optional_text("key"),
                   f->optional_text("until"), f->optional_u64("timeout")};
}

Result<WaitInput> WaitInput::from(const Json& arguments) {
  auto f = fields(arguments, wait_shape);
  if (!f) return std::move(f).error();
  return WaitInput{f->text("terminal"), f->optional_text("until"), f->optional_u64("timeout")};
}

Result<CloseInput> CloseInput::from(const Json& arguments) {
  auto f = fields(arguments, close_shape);
  if (!f) return std::move(f).error();
  return CloseInput{f->text("terminal")};
}

}  // namespace tillerd::surfaces
