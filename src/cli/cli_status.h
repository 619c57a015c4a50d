// The `status` report with its cloud probe, and `restart`.
#pragma once
#include <expected>
#include <string>

#include "cli/cli.h"
#include "state/config.h"

namespace quillory::cli {

// Whether the stored sign-in reaches the cloud's MCP endpoint right now: success, or the reason it does
// not. A token refreshed on the way is stored even when the handshake then fails.
[[nodiscard]] std::expected<void, std::string> cloud_probe_async(const config::State& state);
// The same, from any thread; blocks until the probe has ended.
[[nodiscard]] std::expected<void, std::string> cloud_probe_sync(const config::State& state);

// The labelled report of the state, the connection snapshot and the local service.
[[nodiscard]] Result cmd_status(const Program& program);

// Stops the running service (if any), waits for its lock to be released, then serves in its place.
[[nodiscard]] Result cmd_restart(const Program& program, Args rest);

}  // namespace quillory::cli
