// Replacing a file's contents so that no one ever sees it half-written: the
// new bytes go to a temporary file in the same folder, are flushed to disk,
// and the temporary file is renamed over the old one. A full disk or a crash
// leaves either the old file or the new one, never a cut-off one.
//
// The file keeps its mode, and a symbolic link is written through to its
// target, as an ordinary write would. Where a rename cannot keep what an
// ordinary write keeps (a file owned by someone else, a FIFO or a device, a
// folder we may not create files in), the file is written in place instead.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace tillerd::files {

// Makes `path` hold exactly `bytes`, creating it (mode 0666 less the umask)
// when it does not exist. Errors are the system's, without context.
Status replace(const std::string& path, std::string_view bytes);

}  // namespace tillerd::files
