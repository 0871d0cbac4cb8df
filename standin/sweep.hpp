// Ending what a try-out left running. The try-out gives tillerd a throw-away
// folder (its configuration and its temporary folder), and everything tillerd
// starts inherits that temporary folder: the holder, the terminals' shells,
// the hidden shell and the jobs it leaves in the background, which by design
// outlive tillerd. So at the end, whatever still names the folder is the
// try-out's, but for one kind, and nothing else is: that is how they are
// found. The one kind is what the helper opens for the person on the
// desktop (a terminal's page in the browser): it inherits the folder too,
// but GIO marks it in its environment as started from a desktop entry, and
// it is the person's, left running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace standin {

// Ends every process of this user (real and effective user ids both ours)
// whose command line, environment or working folder names `folder`, other
// than this process and those it runs under, and those whose environment
// holds GIO_LAUNCHED_DESKTOP_FILE or GIO_LAUNCHED_DESKTOP_FILE_PID (started
// from a desktop entry, or by what was): SIGTERM first, SIGKILL to those
// still there after `grace`, and again for any they started meanwhile, until
// none is found or `limit` has passed. Returns those it could not end.
std::vector<pid_t> end_processes_naming(const std::string& folder, std::chrono::milliseconds grace,
                                        std::chrono::milliseconds limit);

}  // namespace standin
