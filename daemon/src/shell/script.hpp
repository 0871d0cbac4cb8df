// The script the hidden shell hands to `bash -lc`: go to the working folder,
// arrange for the final folder to be written to a file when bash exits, then
// the command itself.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace tillerd::shell {

// One single-quoted shell word holding the text exactly.
std::string quoted(std::string_view text);

// The whole script. The folder and the file go in as the bytes they are:
// a folder is a path, not text, and bash takes any byte but NUL.
std::string script(std::string_view folder, std::string_view cwd_file, std::string_view command);

// A command reaches bash as a C string, or is typed into a terminal's line
// editor, and a NUL byte would end it early or vanish: such a command is
// refused ("the command holds a NUL byte, ...") before anything runs.
Status runnable(std::string_view command);

}  // namespace tillerd::shell
