// Replacing a file's contents so that no one ever sees it half-written: the
// new bytes go to a temporary file in the same folder, are flushed to disk,
// and the temporary file is renamed over the old one. A full disk or a crash
// leaves either the old file or the new one, never a cut-off one.
//
// The file keeps its mode, and a symbolic link is written through to its
// target (one that points nowhere yet creates it), as an ordinary write
// would. Where a rename cannot keep what an ordinary write keeps (a file
// owned by someone else, a FIFO or a device, a folder we may not create
// files in), the file is written in place instead, unless the caller
// forbids it. Even then a write that cannot finish keeps the old bytes: the
// new length is reserved on disk before any old byte is touched, and the
// bytes that were overwritten go back if a write still fails.
//
// The file tools, the configuration file and the shell-integration scripts
// are all written this way.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace tillerd {

struct Replacing {
  // Looks at the file as it is just before its old contents go (nothing
  // when it is gone); an error stops the replacement and is answered as it is.
  using Unchanged = std::function<Status(const struct stat* now)>;

  // The mode the file gets, whatever it had (for a file that must stay
  // private); without one an old file keeps its own, as does one written
  // in place.
  std::optional<mode_t> mode;
  // Where a rename cannot replace the file, it is written in place; when
  // false that is the error instead, so that no reader can ever see the
  // file half-written and a given mode always holds.
  bool in_place = true;
  Unchanged unchanged;

  Replacing& with_mode(mode_t given) {
    mode = given;
    return *this;
  }
  Replacing& never_in_place() {
    in_place = false;
    return *this;
  }
  Replacing& if_unchanged(Unchanged check) {
    unchanged = std::move(check);
    return *this;
  }
};

// Makes `path` hold exactly `bytes`, creating it (mode 0666 less the umask,
// unless `how` gives one) when it does not exist. Errors are the system's,
// without context, or the one `how.unchanged` gives.
Status replace_file(const std::string& path, std::string_view bytes, const Replacing& how = {});

}  // namespace tillerd
