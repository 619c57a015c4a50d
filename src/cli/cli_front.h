// The small declarative front end in front of the hand-written dispatcher. It knows only "version",
// "status", "stop" and "config" (get, set): for them it checks the words, renders the parser's help and
// hands the dispatcher a normalised list. Every word it does not know falls through unchanged, so the
// dispatcher stays the authority on every command and flag.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace quillory::cli_front {

// What the front end decided.
struct Outcome {
  enum class Kind {
    FallThrough,  // run the dispatcher with the words as received
    Run,          // run the dispatcher with `args`
    Help,         // print `text` on standard output; success
    Error,        // fail with `text`
  };
  Kind kind = Kind::FallThrough;
  std::vector<std::string> args;
  std::string text;
};

[[nodiscard]] Outcome try_run(std::string_view prog, cli::Args args);
// True for exactly ["--help"] or ["-h"].
[[nodiscard]] bool is_root_help_flag_only(cli::Args args);
// The parser's rendered error as one plain message: terminal escapes removed, trimmed, and a leading
// "error:" with the blanks after it dropped.
[[nodiscard]] std::string strip_parser_error_prefix(std::string_view text);

}  // namespace quillory::cli_front

namespace quillory {

// The command line of both programs: the front end, then the dispatcher.
[[nodiscard]] cli::Result run_cli(const cli::Program& program, cli::Args args);

}  // namespace quillory
