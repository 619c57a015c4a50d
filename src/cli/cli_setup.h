// One-step first-time setup from the command line.
#pragma once
#include "cli/cli.h"

namespace quillory::cli {

// Signs in (every word but "--install-cli" goes to login), registers, turns on open-at-login and update
// checks, and with "--install-cli" links the command onto the PATH. Only the sign-in and the preferences
// can make it fail.
[[nodiscard]] Result cmd_setup(const Program& program, Args rest);
// Its words checked without acting on them.
[[nodiscard]] Result check_setup_words(Args rest);

}  // namespace quillory::cli
