// The terminal tools' argument records. Each is read from a copy of the
// call's arguments, JSON null standing for an empty object: a JSON object by
// key (keys the record does not name are refused, null optional fields count
// as absent) or an array of the fields in order. A failure is "these
// arguments don't fit the tool" over the reader's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace tillerd::surfaces {

struct OpenInput {
  std::optional<std::string> cwd;
  std::optional<std::string> command;
  static Result<OpenInput> from(const Json& arguments);
};

struct ReadInput {
  std::string terminal;
  std::optional<uint64_t> lines;
  static Result<ReadInput> from(const Json& arguments);
};

struct SendInput {
  std::string terminal;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::string> until;
  std::optional<uint64_t> timeout;  // seconds
  static Result<SendInput> from(const Json& arguments);
};

struct WaitInput {
  std::string terminal;
  std::optional<std::string> until;
  std::optional<uint64_t> timeout;  // seconds
  static Result<WaitInput> from(const Json& arguments);
};

struct CloseInput {
  std::string terminal;
  static Result<CloseInput> from(const Json& arguments);
};

}  // namespace tillerd::surfaces
