#include "work/in_terminal.hpp"

#include <fmt/format.h>

#include <variant>

#include "shell/script.hpp"
#include "shell/timeout.hpp"
#include "text.hpp"
#include "work/inputs.hpp"

namespace tillerd::work {
namespace {

constexpr std::string_view no_marks = "this computer's shell marks no commands";
constexpr std::string_view no_marks_advice =
    "This computer's shell doesn't report commands, so bash can't run here: open a terminal with terminal_open, "
    "type the command with terminal_send, and read it with terminal_read.";

mcp::Answer ended_answer(const surfaces::CommandEnded& ended, const std::optional<std::string>& note) {
  Json answer{{"exit_code", ended.exit_code}, {"output", ended.output}, {"terminal", ended.terminal}};
  if (note) answer["note"] = *note;
  return mcp::Answer::of_text(json::compact(answer));
}

// Why the hidden shell and the file tools stay where they were after a
// command whose terminal ended in `pwd`: that folder is not one here. A
// name that is not UTF-8 cannot cross from the holder as text, so it comes
// with U+FFFD in it.
std::string not_followed(const std::string& pwd, const std::string& stays) {
  std::string reason = pwd.find("\uFFFD") != std::string::npos
                           ? "its name isn't UTF-8, so it can't be passed on"
                           : fmt::format("{} isn't a folder", text::lossy(pwd));
  return fmt::format("The terminal ended in another folder, but read, write, edit and the hidden shell stay in {}: {}.",
                     text::lossy(stays), reason);
}

mcp::Answer running_answer(const surfaces::CommandRunning& running) {
  std::string note = fmt::format(
      "It is still running in terminal {}: wait for it with terminal_wait, read it with terminal_read, or stop it "
      "with terminal_send key ctrl+c.",
      running.terminal);
  return mcp::Answer::of_text(json::compact(Json{{"note", note}, {"running", true}, {"terminal", running.terminal}}));
}

}  // namespace

std::optional<mcp::Answer> in_terminal(const std::shared_ptr<shell::Shell>& shell, const Terminals& terminals,
                                        const std::string& actor, const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto command = arguments.find("command");
  if (command == arguments.end() || !command->is_string()) return std::nullopt;
  if (auto fits = shell::runnable(command->get_ref<const std::string&>()); !fits) {
    return mcp::Answer::of_error(fits.error().short_form());
  }

  std::optional<std::string> terminal;
  if (auto named = arguments.find("terminal"); named != arguments.end() && named->is_string()) {
    terminal = named->get<std::string>();
  }
  // The command and its timeout are read as the hidden shell reads them, so
  // a call means the same wherever it runs.
  auto input = work::BashInput::from(arguments);
  if (!input) return mcp::Answer::of_error(work::unfit(std::move(input).error()).short_form());
  auto timeout = shell::timeout(input->timeout);
  if (!timeout) return mcp::Answer::of_error(timeout.error().short_form());

  auto ran = terminals.run_command(actor, input->command, terminal, shell->cwd(), *timeout);
  if (!ran) return mcp::Answer::of_error(ran.error().short_form());
  if (std::holds_alternative<surfaces::CommandUnmarked>(*ran)) {
    // Advice on what to do instead, unless the caller chose the terminal.
    return mcp::Answer::of_error(terminal ? std::string(no_marks) : fmt::format("{}. {}", no_marks, no_marks_advice));
  }
  if (auto* ended = std::get_if<surfaces::CommandEnded>(&*ran)) {
    // The hidden shell and the file tools go on where the command left off.
    std::optional<std::string> note;
    if (ended->pwd && !shell->moved_to(*ended->pwd)) note = not_followed(*ended->pwd, shell->cwd());
    return ended_answer(*ended, note);
  }
  return running_answer(std::get<surfaces::CommandRunning>(*ran));
}

}  // namespace tillerd::work
