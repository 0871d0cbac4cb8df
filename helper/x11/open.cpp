// Opening pages, files and apps with the person's own defaults.
#include "x11/x11_platform.hpp"

namespace helper::x11 {

using tillerd::Status;

Status X11::open_address(const std::string&) { return not_yet("opening a page"); }
Status X11::open_file(const std::string&) { return not_yet("opening a file"); }
Status X11::open_app(const std::string&) { return not_yet("opening an app"); }

}  // namespace helper::x11
