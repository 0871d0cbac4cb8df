/*
 * Routes one tool call to its runner and turns the result into an Answer. dispatch first tries
 * bash in the actor's terminal, then the terminal tools through Terminals::run, then the
 * work_tools table. Each entry of that table wraps its tool in in_shell or on_file: these read the
 * arguments into the tool's input record, resolve file_path against the hidden shell's folder for
 * file tools, and call the tool function. Each error becomes an error answer in its short form,
 * and answers from in_terminal and the work tools get finished-job notes appended.
 */
#include "work/dispatch.hpp"

#include <string_view>

#include <fmt/format.h>

#include "files/files.hpp"
#include "work/in_terminal.hpp"
#include "shell/timeout.hpp"
#include "text.hpp"
#include "work/inputs.hpp"

namespace tillerd::work {
namespace {

// The path a file tool acts on. The system takes paths as C strings, so a
// NUL byte would cut the path short and name another file: it is refused.
Result<std::string> path_of(shell::Shell& shell, const std::string& file_path) {
  if (file_path.find('\0') != std::string::npos) {
    return Error("file_path holds a NUL byte, which no file name can hold: remove it");
  }
  // The path is resolved against the hidden shell's current folder, so the file tools act where
  // that shell is.
  return files::resolve(file_path, shell.cwd());
}

Result<Answer> bash(shell::Shell& shell, const BashInput& input) {
  // The given timeout is checked first, so a bad one fails before anything runs.
  auto timeout = shell::timeout(input.timeout);
  if (!timeout) return std::move(timeout).error();
  auto ran = shell.bash(input.command, *timeout);
  if (!ran) return std::move(ran).error();
  // The shell's result is answered as compact JSON text.
  return Answer::of_text(json::compact(*ran));
}

Result<Answer> read(const std::string& path, const ReadInput& input) {
  auto output = files::read(path, input.offset, input.limit);
  if (!output) return std::move(output).error();
  // A picture is answered with its path as the text and the image alongside; any other read gives
  // its text alone.
  if (auto* picture = std::get_if<files::Picture>(&*output)) {
    Answer answer = Answer::of_text(text::lossy(path));
    answer.image = Image{std::move(picture->data), std::move(picture->mime)};
    return answer;
  }
  return Answer::of_text(std::get<std::string>(std::move(*output)));
}

Result<Answer> write(const std::string& path, const WriteInput& input) {
  auto wrote = files::write(path, input.content);
  if (!wrote) return std::move(wrote).error();
  return Answer::of_text(std::move(*wrote));
}

Result<Answer> put_file(const std::string& path, const PutFileInput& input) {
  auto bytes = text::unbase64(input.data);
  // Data that fails to decode is reported with a note that it isn't standard base64.
  if (!bytes) return std::move(bytes).error().context("data isn't standard base64");
  auto wrote = files::put(path, *bytes);
  if (!wrote) return std::move(wrote).error();
  return Answer::of_text(std::move(*wrote));
}

Result<Answer> get_file(const std::string& path, const GetFileInput&) {
  auto bytes = files::get(path);
  if (!bytes) return std::move(bytes).error();
  std::string shown = text::lossy(path);
  // The size is taken before the bytes are encoded and released.
  size_t size = bytes->size();
  Json structured = Json::object();
  structured["data"] = text::base64(*bytes);  // moved in, not copied
  *bytes = std::string();
  structured["path"] = shown;
  structured["size"] = size;
  // The text only reports the count and the path, such as "Read 12 bytes from /tmp/a"; the data
  // itself travels in structured.
  Answer answer = Answer::of_text(fmt::format("Read {} bytes from {}", size, shown));
  answer.structured = std::move(structured);
  return answer;
}

Result<Answer> edit(const std::string& path, const EditInput& input) {
  auto edited = files::edit(path, input.old_string, input.new_string, input.replace_all);
  if (!edited) return std::move(edited).error();
  return Answer::of_text(std::move(*edited));
}

// A tool of the hidden shell: its arguments read as its record, then run.
template <class Input, Result<Answer> (*run)(shell::Shell&, const Input&)>
Result<Answer> in_shell(shell::Shell& shell, const Json& arguments) {
  auto input = Input::from(arguments);
  // A record that doesn't fit is wrapped by unfit, so the error says the arguments don't fit the
  // tool.
  if (!input) return unfit(std::move(input).error());
  return run(shell, *input);
}

// A file tool: its arguments read as its record, then its file_path
// resolved, then run on that path.
template <class Input, Result<Answer> (*run)(const std::string&, const Input&)>
Result<Answer> on_file(shell::Shell& shell, const Json& arguments) {
  auto input = Input::from(arguments);
  if (!input) return unfit(std::move(input).error());
  auto path = path_of(shell, input->file_path);
  if (!path) return std::move(path).error();
  return run(*path, *input);
}

// One table entry: the exact tool name and the wrapper that reads its arguments and runs it.
struct WorkTool {
  std::string_view name;
  Result<Answer> (*call)(shell::Shell&, const Json&);
};

// The work tools, by exact name.
constexpr WorkTool work_tools[] = {
    {"bash", in_shell<BashInput, bash>},
    {"read", on_file<ReadInput, read>},
    {"write", on_file<WriteInput, write>},
    {"put_file", on_file<PutFileInput, put_file>},
    {"get_file", on_file<GetFileInput, get_file>},
    {"edit", on_file<EditInput, edit>},
};

Answer work_tool(shell::Shell& shell, const std::string& name, const Json& arguments) {
  for (const auto& tool : work_tools) {
    // Names are compared exactly, so a differently cased name matches nothing and gets the
    // no-such-tool answer.
    if (tool.name != name) continue;
    auto answer = tool.call(shell, arguments);
    // A failure becomes an error answer with the error's short form; nothing is thrown.
    if (!answer) return Answer::of_error(answer.error().short_form());
    return std::move(*answer);
  }
  return Answer::of_error(fmt::format("there is no tool '{}'", name));
}

}  // namespace

Answer dispatch(const std::shared_ptr<shell::Shell>& shell, const work::Terminals& terminals,
                const std::string& name, const Json& arguments, const std::optional<std::string>& actor) {
  // Terminal tools act for the actor, or for "agent" when there is none.
  std::string by = actor.value_or("agent");
  // Without an actor, bash always goes to the hidden shell; with one, in_terminal returning
  // nothing (no text command) lets the call fall through to the other tools.
  if (name == "bash" && actor) {
    if (auto answer = work::in_terminal(shell, terminals, *actor, arguments)) {
      return and_finished(std::move(*answer), *shell);
    }
  }
  // The terminal tools' answers carry no notes of the hidden shell's jobs.
  if (auto ran = terminals.run(name, arguments, by)) {
    // The outer optional says the name was a terminal tool, the inner Result whether it worked.
    if (!*ran) return Answer::of_error(ran->error().short_form());
    // A terminal tool's success is shown as pretty-printed JSON, unlike bash's compact JSON.
    return Answer::of_text(json::pretty(**ran));
  }
  return and_finished(work_tool(*shell, name, arguments), *shell);
}

}  // namespace tillerd::work
