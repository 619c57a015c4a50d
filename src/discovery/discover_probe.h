// Probing the agents of this machine: for each built-in harness and each user-defined agent, whether it
// is installed, what is missing (adapter, Node.js, product CLI) and, when asked, whether it answers ACP
// and proves the task MCP scope it must have. Problems come back as data in the records (a status, an
// availability and a one-line detail naming the fix), never as errors.
//
// Also here: the worker's default agent command for tasks without a profile, chosen from a probe.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discover.h"
#include "state/discover_agents.h"

namespace quillory::discover {

// One record per built-in harness in table order, then one per user-defined agent in list order. Reads
// the file system and PATH; with `probe_acp` on it starts each found built-in agent once for the
// initialize handshake and the task scope proof, and ends it before going on.
[[nodiscard]] std::vector<Agent> probe_with(Options options);

// The default entry check: the program of the command line exists (a path names a regular file, a bare
// name is found on PATH). Starts nothing.
[[nodiscard]] std::expected<void, std::string> default_acp_probe(const Argv& command);

// The default command resolver: a path (absolute, or holding "/" or "\") when it names a regular file,
// links followed; a bare name's first executable on PATH.
[[nodiscard]] std::optional<std::filesystem::path> default_resolve_command(std::string_view command);

// The adapter prefix as shown to a person: "<state dir>/adapters", or "~/.quillory-desktop/adapters"
// when the state directory cannot be determined. Only text: nothing is looked at or created.
[[nodiscard]] std::string adapter_prefix_text();

// The command line that starts the worker's default agent: the first usable built-in harness in
// preference order, a ready one before one that was only found; the bare grok command line when nothing
// usable is found; none when the built-in harnesses are switched off.
[[nodiscard]] std::optional<Argv> resolve_worker_acp_cmd(Options options);

}  // namespace quillory::discover
