// The entries the two programs call: the command line (both) and, in `quillory-desktop` only, the
// window shell.
#pragma once
#include "cli/cli.h"
#include "cli/cli_front.h"

namespace quillory {

// The tray application until it is quit; its exit status. Defined by the desktop shell, which lives in
// the window shell module that `quillory-desktop` opens (desktop/shell_module/shell_module.h).
[[nodiscard]] int run_shell(int argc, char** argv);

}  // namespace quillory
