/*
 * Reads a terminal's shared state under its state lock to build its title and its description, and
 * decides who may control it. The title is the first one available of the title a program set, the
 * fixed name, the running command's line, then the name of the shell's folder.
 */
#include "surfaces/terminal.hpp"

#include <vector>

#include "path.hpp"
#include "text.hpp"

namespace tillerd::surfaces {
namespace {

// A path's components as a reader of paths sees them: repeated and
// trailing separators and "." steps do not count.
std::vector<std::string_view> components(std::string_view path) {
  // Example: "//a//./b/" gives ["/", "a", "b"], and so does "/a/b". A "." is kept only as the
  // first step of a relative path, and ".." is always kept.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  size_t start = 0;
  // The "<=" also reads the piece after the last separator; an empty path gives an empty list.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace

Status Shared::controls(const std::string& by) const {
  // With no controller anyone may type; the controller passes the check as well.
  if (!controller || *controller == by) return {};
  return Error("someone else controls this terminal now: read it, and wait until they hand it back");
}

Terminal::Terminal(std::string id, std::optional<std::string> name, uint64_t opened_at, bool commands_only,
                   bool integrated, Shared initial, std::unique_ptr<pty::Pty> pty, pid_t shell)
    : id_(std::move(id)),
      name_(std::move(name)),
      opened_at_(opened_at),
      commands_only_(commands_only),
      integrated_(integrated),
      shared_(std::move(initial)),
      pty_(std::move(pty)),
      shell_(shell) {}

// The lock is held for as long as the returned Locked lives, so keep it short-lived.
Terminal::Locked Terminal::shared() { return Locked{std::unique_lock(shared_lock_), shared_}; }

std::string Terminal::title(const Shared& state) const {
  if (!state.title.empty()) return state.title;
  if (name_) return *name_;
  if (state.command) return *state.command;
  if (!state.cwd) return "";
  auto folder = components(*state.cwd);
  // Comparing components makes "/home/u/" and "/home/u" both read as the home folder.
  if (folder == components(path::home())) return "~";
  // A root, "." or ".." as the last step is no name of its own, so the whole path is shown
  // instead; for example, a cwd of "/" gives "/".
  if (!folder.empty() && folder.back() != "/" && folder.back() != "." && folder.back() != "..") return text::lossy(folder.back());
  return *state.cwd;
}

// "running" is false while a prompt shows, even when a reservation has set running.
Json Terminal::describe() {
  auto state = shared();
  return Json{
      {"id", id_},
      {"kind", "terminal"},
      {"title", title(*state)},
      {"status", state->status ? state->status->json() : Json(nullptr)},
      {"cols", state->cols},
      {"rows", state->rows},
      {"openedAt", opened_at_},
      {"controller", state->controller ? Json(*state->controller) : Json(nullptr)},
      {"handedFrom", state->handed_from ? Json(*state->handed_from) : Json(nullptr)},
      {"running", state->running && !state->prompt},
  };
}

}  // namespace tillerd::surfaces
