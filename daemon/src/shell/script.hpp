// The script the hidden shell hands to `bash -lc`: go to the working folder,
// arrange for the final folder to be written to a file when bash exits, then
// the command itself.
#pragma once

#include <string>
#include <string_view>

namespace tillerd::shell {

// One single-quoted shell word holding the text exactly.
std::string quoted(std::string_view text);

// The whole script; the folder and the file are given as lossy UTF-8 text.
std::string script(std::string_view folder, std::string_view cwd_file, std::string_view command);

}  // namespace tillerd::shell
