// Never built by default: the domain layer may not see the command line above it, so this must
// fail to compile (see an_upward_include_fails_to_build).
#include "cli/commands.h"

int UpwardIncludeProbe() { return 0; }
