// Runs the real `tillerd` binary and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace tillerd::testing {

struct Ran {
  std::string out;
  std::string err;
  int status = -1;  // exit code, or -1 when ended by a signal
};

// Runs tillerd with the arguments; `env` entries ("NAME=value") replace or add
// to the test's own environment, and "NAME" alone removes the variable.
Ran tillerd(const std::vector<std::string>& arguments, const std::vector<std::string>& env = {});

// A fresh folder under the system's temporary folder, removed by the destructor.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace tillerd::testing
