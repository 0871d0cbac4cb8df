/*
 * Runs the built tillerd to completion with extra arguments and an edited copy of the test's
 * environment, and returns what it printed and its exit code; it also reads and writes whole files
 * in binary mode.
 */
#include "binary.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.hpp"

namespace tillerd::testing {

Ran tillerd(const std::vector<std::string>& arguments, const std::vector<std::string>& env) {
  process::Spawn launch;
  launch.argv = {TILLERD_BINARY};
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  auto all = process::environment();
  for (const auto& change : env) {
    auto name = change.substr(0, change.find('='));
    // Drops each existing entry whose name is exactly the change's name. Matching on "NAME=" keeps
    // a change to PATH from also removing PATHEXT. A change with no '=' is only a removal and adds
    // nothing.
    std::erase_if(all, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) all.push_back(change);
  }
  launch.env = all;
  auto output = process::run(launch, std::chrono::seconds(60));
  // Any error from process::run, with its 60-second limit, becomes an exception rather than a
  // result.
  if (!output) throw std::runtime_error(output.error().short_form());
  Ran ran{output->out, output->err, -1};
  if (WIFEXITED(output->status)) ran.status = WEXITSTATUS(output->status);
  return ran;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tillerd::testing
