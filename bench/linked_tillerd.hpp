// Starting the real tillerd linked to a stand-in service, for the
// benchmarks that measure through it (built with TILLERD_BINARY defined).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "process.hpp"
#include "service.hpp"

namespace bench {

// `tillerd link` against `service`, with `folder` as its home, temporary
// folder and configuration place, logging warnings only to our standard
// error; `extra` adds "NAME=value" entries to its environment.
inline tillerd::Result<pid_t> start_tillerd(standin::Service& service, const std::string& folder,
                                           const std::vector<std::string>& extra = {}) {
  auto env = tillerd::process::environment();
  env.push_back(fmt::format("HOME={}", folder));
  env.push_back(fmt::format("TMPDIR={}", folder));
  env.push_back(fmt::format("TILLERD_CONFIG={}/computer.json", folder));
  env.push_back("TILLERD_LOG=warn");
  env.insert(env.end(), extra.begin(), extra.end());
  tillerd::process::Spawn launch;
  launch.argv = {TILLERD_BINARY, "link", "--server", service.url(), "--code", service.options().code, "--name", "bench"};
  launch.env = env;
  launch.err = 2;
  return tillerd::process::spawn(launch);
}

}  // namespace bench
