// The document commands over MCP: the dispatcher of their first words ("catalog", "docs", "call",
// "tools", "whoami"), the `docs` subcommands, `call`, and their help screen. Every refusal of a flag or
// an argument comes before sign-in, so a bad command touches neither the network nor the state.
#pragma once
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace quillory::doc_cli {

// `args` starts with the command word; `prog` is the program name shown in texts.
[[nodiscard]] cli::Result run(std::string_view prog, cli::Args args);
// The words after `docs`.
[[nodiscard]] cli::Result cmd_docs(std::string_view prog, cli::Args words);
// The words after `call`.
[[nodiscard]] cli::Result cmd_call(cli::Args words);

// The 40 lines of the document commands' help.
[[nodiscard]] std::string help_text(std::string_view prog);
void print_help(std::string_view prog);

}  // namespace quillory::doc_cli
