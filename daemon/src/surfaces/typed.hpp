// The line typed into a terminal's shell to run one command.
//
// A line editor acts on what it is typed: a line feed or carriage return
// ends the line (so the rest of a script would run as commands of its own,
// unobserved), a tab completes, other control bytes edit. And a line that
// holds no command (blank, or only a comment) never starts one, so no end
// mark would ever come for it. Such a command is typed as one `eval` of the
// whole text in ANSI-C quoting, which bash and zsh both read: the shell runs
// it as one command, with one exit code and all its output. Every other
// command is typed as it is.
#pragma once

#include <string>
#include <string_view>

namespace tillerd::surfaces {

// The bytes to type, without the carriage return that enters them.
std::string typed(std::string_view command);

// `text` in ANSI-C quoting ($'...'), in printable ASCII and UTF-8 only:
// control bytes are escaped, and so is "!", which history expansion would
// otherwise read inside the quotes.
std::string ansi_c_quoted(std::string_view text);

}  // namespace tillerd::surfaces
