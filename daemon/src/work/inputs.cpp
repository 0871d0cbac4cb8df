/*
 * Reads each work tool's arguments into its input record by checking them against a fixed
 * record::Shape: field names and kinds in order, with false marking a field as optional. Each
 * from() calls record::read with its shape and builds the struct from the named fields, passing a
 * failed read's error on unchanged; dispatch and in_terminal wrap that error with unfit.
 */
#include "work/inputs.hpp"

#include "record.hpp"

namespace tillerd::work {
namespace {

using record::Kind;

// The third element false makes timeout optional; command must be present as text.
const record::Shape bash_shape{"struct BashInput", {{"command", Kind::text}, {"timeout", Kind::u64, false}}};
const record::Shape read_shape{
    "struct ReadInput", {{"file_path", Kind::text}, {"offset", Kind::u64, false}, {"limit", Kind::u64, false}}};
const record::Shape write_shape{"struct WriteInput", {{"file_path", Kind::text}, {"content", Kind::text}}};
const record::Shape put_shape{"struct PutFileInput", {{"file_path", Kind::text}, {"data", Kind::text}}};
const record::Shape get_shape{"struct GetFileInput", {{"file_path", Kind::text}}};
const record::Shape edit_shape{"struct EditInput",
                               {{"file_path", Kind::text},
                                {"old_string", Kind::text},
                                {"new_string", Kind::text},
                                {"replace_all", Kind::boolean, false}}};

}  // namespace

// Wraps a reading error in one shared context line, used by dispatch and in_terminal alike.
Error unfit(Error reason) { return std::move(reason).context("these arguments don't fit the tool"); }

Result<BashInput> BashInput::from(const Json& arguments) {
  auto f = record::read(arguments, bash_shape);
  if (!f) return std::move(f).error();
  // An absent timeout stays empty here and is handed to shell::timeout as it is.
  return BashInput{f->text("command"), f->optional_u64("timeout")};
}

Result<ReadInput> ReadInput::from(const Json& arguments) {
  auto f = record::read(arguments, read_shape);
  if (!f) return std::move(f).error();
  return ReadInput{f->text("file_path"), f->optional_u64("offset"), f->optional_u64("limit")};
}

Result<WriteInput> WriteInput::from(const Json& arguments) {
  auto f = record::read(arguments, write_shape);
  if (!f) return std::move(f).error();
  return WriteInput{f->text("file_path"), f->text("content")};
}

Result<PutFileInput> PutFileInput::from(const Json& arguments) {
  auto f = record::read(arguments, put_shape);
  if (!f) return std::move(f).error();
  return PutFileInput{f->text("file_path"), f->text("data")};
}

Result<GetFileInput> GetFileInput::from(const Json& arguments) {
  auto f = record::read(arguments, get_shape);
  if (!f) return std::move(f).error();
  return GetFileInput{f->text("file_path")};
}

Result<EditInput> EditInput::from(const Json& arguments) {
  // As an array, replace_all may be left off the end.
  Json given = arguments;
  // Only a three-element array gets the fourth: ["a.txt", "x", "y"] becomes ["a.txt", "x", "y",
  // false]; objects and arrays of other lengths go to record::read unchanged.
  if (given.is_array() && given.size() == 3) given.push_back(false);
  auto f = record::read(given, edit_shape);
  if (!f) return std::move(f).error();
  // An object that leaves out replace_all also gets false.
  return EditInput{f->text("file_path"), f->text("old_string"), f->text("new_string"),
                   f->optional_boolean("replace_all").value_or(false)};
}

}  // namespace tillerd::work
