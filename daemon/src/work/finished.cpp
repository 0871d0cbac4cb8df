/*
 * Appends each note the shell's finished() gives to the answer's text, after a blank line.
 */
#include "work/finished.hpp"

#include "shell/shell.hpp"

namespace tillerd::work {

Answer and_finished(Answer answer, shell::Shell& shell) {
  for (const auto& note : shell.finished()) {
    answer.text += "\n\n";
    answer.text += note;
  }
  return answer;
}

}  // namespace tillerd::work
