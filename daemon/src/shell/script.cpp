#include "shell/script.hpp"

namespace tillerd::shell {

std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string script(std::string_view folder, std::string_view cwd_file, std::string_view command) {
  // The trap's action is quoted as a whole, so the file's path inside it
  // stays one word whatever it holds. A `cd` that fails says nothing, and the
  // command then runs in the daemon's own folder.
  // Called by its full name: std::quoted would otherwise be found too, for
  // the std::string argument.
  std::string action = "pwd > " + shell::quoted(cwd_file);
  std::string out = "cd -- " + shell::quoted(folder) + " 2>/dev/null; trap " + shell::quoted(action) + " EXIT";
  out += '\n';
  out.append(command);
  return out;
}

Status runnable(std::string_view command) {
  if (command.find('\0') == std::string_view::npos) return {};
  return Error("the command holds a NUL byte, which bash can't take: remove it");
}

}  // namespace tillerd::shell
