// Deciding which agent runs a task and how its turns are reported: the harness family of an agent command
// and the redacted forms of ids and paths in the worker's log lines.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quillory::worker {

// "claude_code", "codex", "gemini_cli" or "grok_build", from the words of the command (lower-cased).
std::string harness_family_from_acp_cmd(const std::vector<std::string>& command);
std::string redact_id(std::string_view id);
std::string redact_path(std::string_view path);

}  // namespace quillory::worker
