// The maintainers' commands under `dev` (and `worker`, `enqueue`, `discover`, `acp-probe` on their own):
// the claim loop in the foreground without the local service, a test task queued for a document, what
// discovery sees, a token refresh, the document commands' identity check, and the ACP and model probes.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace quillory::cli {

// `words` starts with the command word ("worker", "enqueue", ...); `prog` is the program name in texts.
[[nodiscard]] Result run_dev(std::string_view prog, Args words);
// The 14 lines of the developer help.
[[nodiscard]] std::string dev_help_text(std::string_view prog);
void print_dev_help(std::string_view prog);

// Milliseconds as an unsigned 64-bit count, the range a poll interval may take.
using PollDuration = std::chrono::duration<std::uint64_t, std::milli>;
// "500ms", "2m", "7s" or a bare "7" (seconds), an optional leading "+"; the error text begins "poll: ".
[[nodiscard]] std::expected<PollDuration, std::string> parse_duration(std::string_view text);

}  // namespace quillory::cli
