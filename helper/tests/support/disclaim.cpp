// Linked into the test build of OstrelComputer only: a function by the name
// the helper looks up to disclaim responsibility for its copy, so that the
// re-spawn and the signal relay run on a system that has no such function.
#include <spawn.h>

extern "C" int responsibility_spawnattrs_setdisclaim(posix_spawnattr_t*, int) { return 0; }
