#include "shell/jobs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "process.hpp"
#include "text.hpp"

namespace tillerd::shell {
namespace {

// The command's first line, at most 60 characters of it.
std::string first_line(const std::string& command) {
  std::string_view line = command;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string text = text::lossy(line);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 60) return text.substr(0, i) + "\u2026";
    ++chars;
  }
  return text;
}

std::string end_of(int status) {
  if (WIFEXITED(status)) return fmt::format("exit code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return "an unknown status";
}

}  // namespace

Result<std::optional<int>> Background::probe() {
  if (status) return status;
  auto polled = process::poll(pid);
  if (!polled) return std::move(polled).error();
  if (*polled) status = **polled;
  return status;
}

void ended(Json& answer, int status) {
  if ((status & 0x7f) == 0) {
    answer["exit_code"] = (status >> 8) & 0xff;
  } else if ((status & 0x7f) != 0x7f) {
    answer["signal"] = status & 0x7f;
  }
}

void forget_oldest(Jobs& jobs) {
  while (jobs.table.size() > kept_jobs) {
    auto gone = jobs.table.end();
    for (auto it = jobs.table.begin(); it != jobs.table.end(); ++it) {
      auto status = it->second.probe();
      if (status.ok() && *status && it->second.told) {
        gone = it;
        break;
      }
    }
    if (gone == jobs.table.end()) return;
    ::unlink(gone->second.log.c_str());
    jobs.table.erase(gone);
  }
}

std::string note(uint32_t id, const Background& job, int status) {
  return fmt::format("Background command {} (`{}`) finished with {}; its output is in {}.", id,
                     first_line(job.command), end_of(status), text::lossy(job.log));
}

}  // namespace tillerd::shell
