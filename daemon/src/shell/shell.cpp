#include "shell/shell.hpp"

#include "path.hpp"

namespace tillerd::shell {

std::shared_ptr<Shell> Shell::make() {
  auto shell = std::make_shared<Shell>();
  shell->cwd_ = path::home();
  return shell;
}

std::string Shell::cwd() const {
  std::lock_guard hold(lock_);
  return cwd_;
}

}  // namespace tillerd::shell
