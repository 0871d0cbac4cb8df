/*
 * Picks the user's shell from SHELL with a fixed fallback, and describes a shell as "<name>
 * <version>" by running it with --version and taking the first digit-led word of what it prints.
 */
#include "integration/program.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "process.hpp"
#include "text.hpp"

namespace tillerd::integration {

std::string program() {
  const char* shell = std::getenv("SHELL");
  if (shell && *shell && text::valid_utf8(shell)) return shell;
  return "/bin/zsh";
}

std::optional<std::string> described(const std::string& program) {
  std::string_view path = program;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string name = text::lossy(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // Names that are empty, only dots or a bare slash are refused before anything is run.
  if (name.empty() || name == "/" || name == ".." || name == ".") return std::nullopt;

  process::Spawn launch;
  launch.argv = {program, "--version"};
  auto output = process::run(launch, std::chrono::seconds(5));
  // A failed launch, a timeout past 5 s, or output that is not UTF-8 all give no description.
  if (!output || output->timed_out) return std::nullopt;
  if (!text::valid_utf8(output->out)) return std::nullopt;

  const std::string& words = output->out;
  size_t i = 0;
  while (i < words.size()) {
    while (i < words.size() && std::isspace(static_cast<unsigned char>(words[i]))) ++i;
    size_t start = i;
    while (i < words.size() && !std::isspace(static_cast<unsigned char>(words[i]))) ++i;
    // The first word that starts with a digit supplies the version; only its leading digits and
    // dots are kept, so "5.9-release" gives "zsh 5.9".
    if (start < i && std::isdigit(static_cast<unsigned char>(words[start]))) {
      size_t end = start;
      while (end < i && (std::isdigit(static_cast<unsigned char>(words[end])) || words[end] == '.')) ++end;
      return name + " " + words.substr(start, end - start);
    }
  }
  return std::nullopt;
}

}  // namespace tillerd::integration
