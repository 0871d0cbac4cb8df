// Where the one-daemon lock of a configuration lies: beside the file the
// configuration's path names in the end, so that every daemon of that file
// meets it, however its path is spelt (through symbolic links to the file or
// to a folder on the way, relative or absolute) and whatever its TMPDIR and
// USER are.
#pragma once

#include <string>

#include "error.hpp"

namespace tillerd::main {

// `config_path` with every symbolic link on the way followed, also when the
// file itself does not exist yet (`link` is about to write it, through a
// dangling link too, as the configuration's save does). The folder that
// holds the file is made, as the save makes it, so that the lock is taken
// before the file's first save.
Result<std::string> resolved_config(const std::string& config_path);

// The lock file of a resolved configuration: its path and ".lock".
std::string lock_beside(const std::string& resolved);

}  // namespace tillerd::main
