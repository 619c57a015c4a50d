// Newer releases of the standalone command line: the notice shown before commands and `update`.
#pragma once
#include <string_view>

#include "cli/cli.h"

namespace quillory::cli {

// Whether the command is one that uses the network anyway, so a due feed check may run before it.
[[nodiscard]] bool may_network_update_check(Args args);
// The notice on standard error.
void print_update_available(std::string_view prog, std::string_view running, std::string_view latest);
// Checks the feed (2 s, at most daily, only before network commands) or reminds of a stored update.
// Never fails and writes nothing but the notice.
void maybe_notify_cli_update(std::string_view prog, Args args);
// "update [--yes|-y] [--check-only]".
[[nodiscard]] Result cmd_update(std::string_view prog, Args rest);
// Whether this process is the standalone `quillory` and so may replace its own executable.
[[nodiscard]] bool is_standalone_quillory_cli(std::string_view prog);

}  // namespace quillory::cli
