/*
 * Adds each note from the shell's finished(), after a blank line, to this answer's text.
 */
#include "work/answer.hpp"

#include "shell/shell.hpp"

namespace tillerd::work {

Answer Answer::and_finished(shell::Shell& shell) && {
  for (const auto& note : shell.finished()) {
    text += "\n\n";
    text += note;
  }
  return std::move(*this);
}

}  // namespace tillerd::work
