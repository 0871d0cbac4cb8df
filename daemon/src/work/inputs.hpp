// The work tools' argument records, read from a tool call's arguments as a
// JSON object (unknown keys ignored) or as an array of the fields in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace tillerd::work {

// The error of arguments that don't fit a tool's record, over the reader's message.
Error unfit(Error reason);

struct BashInput {
  std::string command;
  std::optional<uint64_t> timeout;  // milliseconds
  static Result<BashInput> from(const Json& arguments);
};

struct ReadInput {
  std::string file_path;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> limit;
  static Result<ReadInput> from(const Json& arguments);
};

struct WriteInput {
  std::string file_path;
  std::string content;
  static Result<WriteInput> from(const Json& arguments);
};

struct PutFileInput {
  std::string file_path;
  std::string data;  // base64
  static Result<PutFileInput> from(const Json& arguments);
};

struct GetFileInput {
  std::string file_path;
  static Result<GetFileInput> from(const Json& arguments);
};

struct EditInput {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  static Result<EditInput> from(const Json& arguments);
};

}  // namespace tillerd::work
