// Small path helpers on plain texts, as the rest of the daemon keeps paths.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace tillerd::path {

// `base` and `name` with one "/" between; an empty base gives `name`, an
// absolute `name` replaces the base.
std::string join(std::string_view base, std::string_view name);

// The folder part of a path ("" for a bare name, "/" for a name under the root).
std::string parent(std::string_view path);

// Makes a folder and its missing ancestors with `mode` (less the umask);
// an existing folder is fine.
Status make_folders(const std::string& path, unsigned mode);

// The home folder: HOME when set (even empty), else USERPROFILE, else "/".
std::string home();

}  // namespace tillerd::path
