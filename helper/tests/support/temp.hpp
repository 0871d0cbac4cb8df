// Where tests make their temporary files and folders: under TMPDIR when it
// is set, as every program's are, so that a run given a TMPDIR of its own
// shows anything a test leaves behind.
#pragma once

#include <cstdlib>
#include <string>

namespace helper::testing {

// A template for mkdtemp or mkstemp: the temporary folder, `prefix`, "-XXXXXX".
inline std::string temp_template(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
}

}  // namespace helper::testing
