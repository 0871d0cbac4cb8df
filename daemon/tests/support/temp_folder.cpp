#include "temp_folder.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace support {

TempFolder::TempFolder() {
  // Under TMPDIR when it is set, as every program's temporary files are, so
  // that a run given a TMPDIR of its own shows anything a test leaves.
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/tiller-test-XXXXXX";
  if (!::mkdtemp(name.data())) throw std::runtime_error("couldn't make a temporary folder");
  path_ = name;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace support
