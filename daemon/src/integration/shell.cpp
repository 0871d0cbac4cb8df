/*
 * Builds the command that starts a terminal's shell: for bash and zsh it makes a random mark key,
 * writes the matching embedded script into the private folder, and points the shell at that script
 * through arguments or environment. The Marks parser it returns carries the key only when both the
 * key and the script succeeded; any failure along the way falls back to a plain login shell.
 */
#include "integration/shell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "integration/scripts.hpp"
#include "own_folder.hpp"
#include "path.hpp"
#include "replace.hpp"
#include "text.hpp"

namespace tillerd::integration {
namespace {

// Trailing slashes are dropped, keeping a lone "/", then the part after the last slash is the
// name.
std::string name_of(const std::string& program) {
  std::string_view path = program;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  return text::lossy(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  // Only a stream failure counts as unreadable here; a file that cannot be opened already returned
  // above.
  if (in.bad()) return std::nullopt;
  return all.str();
}

}  // namespace

std::optional<std::string> mark_key() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char bytes[16];
  size_t got = 0;
  // read() may return fewer bytes than asked, so the loop retries on EINTR and stops on end of
  // file or error; a short key is refused rather than padded.
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof bytes) return std::nullopt;
  std::string key;
  static constexpr char digits[] = "0123456789abcdef";
  // Each byte becomes two lower-case hex digits, high half first, so the byte 0xA7 gives "a7".
  for (unsigned char b : bytes) {
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

std::optional<std::string> install(std::string_view name, std::string_view text) {
  auto folder = own_folder();
  if (!folder) return std::nullopt;
  std::string file = path::join(path::join(*folder, "shell"), name);
  // A script already holding exactly this text is reused without being rewritten.
  if (auto existing = read_file(file); existing && *existing == text) return file;
  if (!path::make_folders(path::parent(file), 0777)) return std::nullopt;
  // Replaced whole, so that a shell starting at the same time never reads
  // half a script.
  if (!replace_file(file, text, Replacing().never_in_place())) return std::nullopt;
  return file;
}

ShellStart shell(const std::string& program) {
  ShellStart start;
  start.command.program = program;
  std::string name = name_of(program);
  std::optional<std::string> key = mark_key();
  bool installed = false;
  if (name == "bash") {
    std::optional<std::string> script;
    if (key) script = install("bashrc", bash_script);
    if (script) {
      installed = true;
      start.command.env.emplace_back("OSTREL_MARK_KEY", *key);
      // --rcfile swaps bash's usual startup file for the installed script, and -i makes the shell
      // interactive, which is when bash reads that file.
      start.command.args = {"--rcfile", *script, "-i"};
    } else {
      start.command.args = {"-l"};
    }
  } else if (name == "zsh") {
    std::optional<std::string> script;
    if (key) script = install("zsh/.zshenv", zsh_script);
    if (script) {
      installed = true;
      // zsh reads .zshenv from ZDOTDIR, so ZDOTDIR is pointed at the script's folder; any ZDOTDIR
      // the user had is passed on first under another variable.
      if (const char* zdotdir = std::getenv("ZDOTDIR")) {
        start.command.env.emplace_back("OSTREL_USER_ZDOTDIR", zdotdir);
      }
      start.command.env.emplace_back("ZDOTDIR", path::parent(*script));
      start.command.env.emplace_back("OSTREL_MARK_KEY", *key);
    }
    start.command.args = {"-l"};
  } else {
    start.command.args = {"-l"};
  }
  // The key reaches the parser only when a script that will send it was installed.
  start.marks = Marks(installed ? key : std::nullopt);
  return start;
}

}  // namespace tillerd::integration
