// The document side of the command line: which first words belong to it, signing out, and the state
// path shown to the user.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace quillory::doc_cli {

// "docs", "call", "tools", "whoami", "catalog", "path-install".
[[nodiscard]] bool is_desktop_doc_command_name(std::string_view word);
// Those six words.
[[nodiscard]] std::span<const std::string_view> command_words();

// Forgets the sign-in locally (the runtime id and base URL stay); the cloud is not contacted.
[[nodiscard]] cli::Result cmd_logout();

// The path of `state.json` in the state directory, or "(unknown)".
[[nodiscard]] std::string state_path_label();

}  // namespace quillory::doc_cli
