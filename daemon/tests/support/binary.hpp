// Runs the real `tillerd` binary and collects what it printed.
#pragma once

#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace tillerd::testing {

struct Ran {
  std::string out;
  std::string err;
  int status = -1;  // exit code, or -1 when ended by a signal
};

// Runs tillerd with the arguments; `env` entries ("NAME=value") replace or add
// to the test's own environment, and "NAME" alone removes the variable.
Ran tillerd(const std::vector<std::string>& arguments, const std::vector<std::string>& env = {});

// The one temporary-folder helper, under the name older tests use.
using TempFolder = support::TempFolder;

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace tillerd::testing
