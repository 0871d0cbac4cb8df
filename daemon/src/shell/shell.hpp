// The hidden shell. (Only its construction and working folder stand yet.)
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace tillerd::shell {

class Shell {
 public:
  static std::shared_ptr<Shell> make();
  std::string cwd() const;

 private:
  mutable std::mutex lock_;
  std::string cwd_;
};

}  // namespace tillerd::shell
