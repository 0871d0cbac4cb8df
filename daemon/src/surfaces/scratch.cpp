/*
 * Renders captured output by feeding it to a throwaway emulator screen and reading its plain text
 * back, then dropping trailing ASCII white space and handing the result to shell::middle_skipped.
 */
#include "surfaces/scratch.hpp"

#include "emulator/screen.hpp"
#include "line.hpp"
#include "shell/cut.hpp"
#include "surfaces/format.hpp"

namespace tillerd::surfaces {

Result<std::string> rendered_output(std::string_view bytes) {
  auto screen = emulator::Screen::create(scratch_cols, scratch_rows, {}, scratch_scrollback);
  if (!screen) return std::move(screen).error();
  if (auto fed = (*screen)->feed(bytes); !fed) return std::move(fed).error();
  auto text = format(**screen, false);
  if (!text) return std::move(text).error();
  // Cuts the string in place to the length of its trimmed view.
  text->resize(trimmed_end(*text, White::ascii).size());
  return shell::middle_skipped(*text);
}

}  // namespace tillerd::surfaces
