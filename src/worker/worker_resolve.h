// Deciding which agent runs a task, in which directory and under which workspace locks, and how its
// turns are reported: the harness family of an agent command and the redacted forms of ids and paths in
// the worker's log lines.
#pragma once
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profiles/agent_profiles.h"
#include "worker/doc_sessions.h"

namespace quillory::worker {

// "claude_code", "codex", "gemini_cli" or "grok_build", from the words of the command (lower-cased).
std::string harness_family_from_acp_cmd(const std::vector<std::string>& command);
std::string redact_id(std::string_view id);
std::string redact_path(std::string_view path);

// The profile the task names and the command line of its harness, or the refusal. Probes only that
// harness, with an ACP handshake; blocks for seconds.
[[nodiscard]] std::expected<std::pair<agent_profiles::AgentProfile, std::vector<std::string>>, std::string>
resolve_task_profile(std::string_view agent_id);
// The worker's default agent command for tasks that name no profile.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> resolve_acp_cmd_from_config();

// When the program the turn would start is not installed (not on the PATH the agent's environment gives it,
// or, named by its path, not an executable file): the task's one-line error, which comes before any other
// check of the harness (its sign-in, its trust). Nothing when it is there.
[[nodiscard]] std::optional<std::string> harness_not_installed(
    std::string_view family, const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& env);

// The document's next turn, its working directory settled inside the allowed workspaces.
[[nodiscard]] std::expected<doc_sessions::TurnPlan, std::string> prepare_turn_for_task(
    std::string_view document_id, std::string_view worker_dir, const agent_profiles::AgentProfile* profile);

// The per-root locks a writing task takes, in locking order (ascending root path). Entries are never
// removed, so every task concerned by a root shares one mutex.
using RootLock = std::shared_ptr<std::mutex>;
[[nodiscard]] std::expected<std::vector<RootLock>, std::string> workspace_locks_for(
    const agent_profiles::AgentProfile& profile, std::string_view cwd);

[[nodiscard]] bool document_was_updated(const std::vector<std::string>& tool_names,
                                        const std::optional<std::string>& update_summary);
void end_task_live_presence(std::string_view task_id, std::string_view document_id);

}  // namespace quillory::worker
