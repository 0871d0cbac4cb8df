// The six terminal tools: their definitions as tools/list shows them, and
// each call carried out against the registry.
#include "surfaces/tools.hpp"

#include <algorithm>

#include "surfaces/inputs.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces/type_and_wait.hpp"

namespace tillerd::surfaces {
namespace {

// The same cap as the "lines" maximum in terminal_read's schema.
constexpr uint64_t most_lines = 10000;
// This is also the timeout given to type_and_wait when a terminal is opened.
constexpr uint64_t open_seconds = 10;  // terminal_open waits this long for the prompt

Json terminal_id() { return {{"type", "string"}, {"description", "The terminal's id."}}; }

Json until() {
  return {{"type", "string"},
          {"description", "Text to wait for on the screen, such as a prompt or a server's ready line."}};
}

// The schema bounds the seconds to 0 through 600.
Json timeout() {
  return {{"type", "integer"},
          {"minimum", 0},
          {"maximum", 600},
          {"description", "Seconds to wait at most. Default 30."}};
}

Json text_property(const char* description) { return {{"type", "string"}, {"description", description}}; }

// additionalProperties false makes the schema reject unknown keys. "terminal" is required only for
// tools that name one, and annotations appear only when given.
Json definition(const char* name, const char* description, Json properties, bool names_terminal,
                std::optional<Json> annotations) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (names_terminal) schema["required"] = Json::array({"terminal"});
  Json tool = {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
  if (annotations) tool["annotations"] = std::move(*annotations);
  return tool;
}

Json read_only() { return {{"readOnlyHint", true}}; }

// The order here is the order that tools/list shows.
Json definitions() {
  Json list = Json::array();
  list.push_back(definition(
      "terminal_list",
      "Lists the computer's terminals: each one's id, title, size, who controls it, and the status its program "
      "reports. They keep running between calls, and the computer's owner can watch and take them over.",
      Json::object(), false, read_only()));
  // No annotations: opening is neither read-only nor marked destructive.
  list.push_back(definition(
      "terminal_open",
      "Opens a terminal, a shell that keeps running after this call, and answers it once its prompt shows. For "
      "interactive programs, servers, and other agents; bash runs commands that end.",
      {{"cwd", text_property("The folder it starts in; the home folder when missing.")},
       {"command", text_property("A command to type once the shell starts. The terminal stays open after it ends.")}},
      false, std::nullopt));
  list.push_back(definition(
      "terminal_read", "Reads a terminal as it is now, without waiting.",
      {{"terminal", terminal_id()},
       {"lines",
        {{"type", "integer"},
         {"minimum", 1},
         {"maximum", 10000},
         {"description", "How many lines to answer, ending with the screen's last. Default the screen's rows."}}}},
      true, read_only()));
  list.push_back(definition(
      "terminal_send",
      "Types into a terminal: text, then a key, at least one. Then waits until until shows on the screen, or the "
      "output is quiet, at most timeout seconds, and answers the terminal.",
      {{"terminal", terminal_id()},
       {"text", text_property("Typed as is; a newline doesn't press enter, so add key enter to run a command.")},
       {"key",
        {{"type", "string"},
         {"enum",
          {"enter", "tab", "escape", "backspace", "up", "down", "left", "right", "ctrl+c", "ctrl+d", "ctrl+z",
           "ctrl+l", "ctrl+r"}}}},
       {"until", until()},
       {"timeout", timeout()}},
      true, std::nullopt));
  list.push_back(definition(
      "terminal_wait",
      "Waits on a terminal without typing: until until shows on the screen, or its command finishes, or the "
      "output is quiet, at most timeout seconds; then answers the terminal.",
      {{"terminal", terminal_id()}, {"until", until()}, {"timeout", timeout()}}, true, read_only()));
  // Marked destructive because it ends the shell and the programs in it.
  list.push_back(definition("terminal_close", "Closes a terminal, ending its shell and what runs in it.",
                            {{"terminal", terminal_id()}}, true, Json{{"destructiveHint", true}}));
  return list;
}

Result<Json> list(Surfaces& surfaces) { return Json{{"terminals", surfaces.list()}}; }

Result<Json> open(Surfaces& surfaces, const Json& arguments, const std::string& by) {
  auto input = OpenInput::from(arguments);
  if (!input) return std::move(input).error();
  // Only cwd, command and by are set, so size and name keep their defaults; the caller becomes the
  // controller.
  Open request;
  request.cwd = std::move(input->cwd);
  request.command = std::move(input->command);
  request.by = by;
  auto opened = surfaces.open(request);
  if (!opened) return std::move(opened).error();
  const Json& id = (*opened)["id"];
  Typing typing;
  // The id in the opened terminal's description names the terminal to wait on; a non-string id
  // gives an empty string.
  typing.terminal = id.is_string() ? id.get<std::string>() : std::string();
  // With no text and no key, type_and_wait only waits, here for at most ten seconds.
  typing.timeout = open_seconds;
  return type_and_wait(surfaces, by, typing);
}

Result<Json> read(Surfaces& surfaces, const Json& arguments) {
  auto input = ReadInput::from(arguments);
  if (!input) return std::move(input).error();
  auto terminal = surfaces.terminal(input->terminal);
  if (!terminal) return std::move(terminal).error();
  // A read answers at least the screen, so no count reads the screen.
  return (*terminal)->read(std::min(input->lines.value_or(0), most_lines));
}

Result<Json> send(Surfaces& surfaces, const Json& arguments, const std::string& by) {
  auto input = SendInput::from(arguments);
  if (!input) return std::move(input).error();
  // Empty text with no key is refused; empty text with a key, such as enter, is typed.
  if ((!input->text || input->text->empty()) && !input->key) {
    return Error("send text or a key; to wait without typing, use terminal_wait");
  }
  return type_and_wait(surfaces, by,
                       Typing{std::move(input->terminal), std::move(input->text), std::move(input->key),
                              std::move(input->until), input->timeout});
}

Result<Json> wait(Surfaces& surfaces, const Json& arguments, const std::string& by) {
  auto input = WaitInput::from(arguments);
  if (!input) return std::move(input).error();
  // Waiting is typing nothing: the text and key stay empty.
  return type_and_wait(surfaces, by,
                       Typing{std::move(input->terminal), std::nullopt, std::nullopt, std::move(input->until),
                              input->timeout});
}

Result<Json> close(Surfaces& surfaces, const Json& arguments) {
  auto input = CloseInput::from(arguments);
  if (!input) return std::move(input).error();
  // The answer comes once the terminal has gone, so that nothing of it runs
  // on after a close, and a list right after it no longer shows it.
  auto gone = surfaces.end(input->terminal);
  if (!gone) return std::move(gone).error();
  // false from end() means the terminal outlasted its programs' killing and the short wait after
  // it.
  if (*gone) return Json{{"terminal", input->terminal}, {"closed", true}};
  return Json{{"terminal", input->terminal},
              {"closed", false},
              {"note", "Its programs were killed but haven't ended yet; terminal_list shows it until they have."}};
}

}  // namespace

// Built once, at the first call, as a function-local static; each call answers a copy.
Json tools() {
  static const Json all = definitions();
  return all;
}

// Answers nothing for a name that is not one of these six, so the caller can look elsewhere.
std::optional<Result<Json>> run(const std::shared_ptr<Surfaces>& surfaces, const std::string& name,
                                const Json& arguments, const std::string& by) {
  if (name == "terminal_list") return list(*surfaces);
  if (name == "terminal_open") return open(*surfaces, arguments, by);
  if (name == "terminal_read") return read(*surfaces, arguments);
  if (name == "terminal_send") return send(*surfaces, arguments, by);
  if (name == "terminal_wait") return wait(*surfaces, arguments, by);
  if (name == "terminal_close") return close(*surfaces, arguments);
  return std::nullopt;
}

}  // namespace tillerd::surfaces
