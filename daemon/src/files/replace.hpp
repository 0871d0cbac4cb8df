// Replacing a file's contents so that no one ever sees it half-written: the
// new bytes go to a temporary file in the same folder, are flushed to disk,
// and the temporary file is renamed over the old one. A full disk or a crash
// leaves either the old file or the new one, never a cut-off one.
//
// The file keeps its mode, and a symbolic link is written through to its
// target, as an ordinary write would. Where a rename cannot keep what an
// ordinary write keeps (a file owned by someone else, a FIFO or a device, a
// folder we may not create files in), the file is written in place instead.
// Even then a write that cannot finish keeps the old bytes: the new length
// is reserved on disk before any old byte is touched, and the bytes that
// were overwritten go back if a write still fails.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tillerd::files {

// Looks at the file as it is just before its old contents go (nothing when
// it is gone); an error stops the replacement and is answered as it is.
using Unchanged = std::function<Status(const struct stat* now)>;

// Makes `path` hold exactly `bytes`, creating it (mode 0666 less the umask)
// when it does not exist. Errors are the system's, without context, or the
// one `unchanged` gives.
Status replace(const std::string& path, std::string_view bytes, const Unchanged& unchanged = {});

}  // namespace tillerd::files
