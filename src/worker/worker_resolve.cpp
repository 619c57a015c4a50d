#include "worker/worker_resolve.h"

#include <filesystem>

#include "state/execution_policy_redact.h"

namespace quillory::worker {

std::string harness_family_from_acp_cmd(const std::vector<std::string>& command) {
  std::string joined;
  for (const auto& word : command) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  for (char& c : joined)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (joined.find("claude") != std::string::npos) return "claude_code";
  if (joined.find("codex") != std::string::npos) return "codex";
  if (joined.find("gemini") != std::string::npos) return "gemini_cli";
  return "grok_build";
}

std::string redact_id(std::string_view id) {
  return execution_policy::redact_id_shared(id);
}

std::string redact_path(std::string_view path) {
  return execution_policy::redact_path_shared(std::filesystem::path(std::string(path)));
}

}  // namespace quillory::worker
