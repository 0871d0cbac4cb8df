#include "temp_folder.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace support {

TempFolder::TempFolder() {
  char name[] = "/tmp/tiller-test-XXXXXX";
  if (!::mkdtemp(name)) throw std::runtime_error("couldn't make a temporary folder");
  path_ = name;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace support
