// The entries the two programs call: the command line (both) and, in `quillory-desktop` only, the
// window shell.
#pragma once
#include "cli/cli.h"
#include "cli/cli_front.h"
