// Probes of an agent command outside any task: can it be started and complete the handshake, and can it
// complete one whole turn against an MCP endpoint. The agent inherits our environment (plus its adapter's)
// and is always ended before a probe returns.
#include <fmt/core.h>

#include <filesystem>

#include "agent/acp.h"
#include "agent/execution_policy.h"

namespace quillory::acp {
namespace {

constexpr Timeout PROBE_INITIALIZE{std::chrono::seconds(30)};
constexpr Timeout PROBE_SESSION{std::chrono::seconds(30)};
constexpr Timeout PROBE_PROMPT{std::chrono::seconds(180)};

// A probe's agent runs with our full privileges, so its permission requests are decided as a task's would
// be under that containment, with the probe's working directory as the only approved root: its own prompt
// works, while a request naming a path anywhere else is cancelled (and audited).
PolicyPtr probe_policy(std::string_view cwd) {
  std::error_code ec;
  std::filesystem::path dir = cwd.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(cwd);
  if (ec) dir = ".";
  dir = execution_policy::canonicalize_or_norm(dir);
  auto policy = std::make_shared<execution_policy::ExecutionPolicy>();
  policy->task_id = "acp-probe";
  policy->roots = {dir};
  policy->cwd = dir;
  policy->mcp_allow = {"quillory"};
  policy->containment = execution_policy::Containment::FullUserPrivileges;
  return policy;
}

EnvPairs lookup_env(const Argv& command, const SpawnEnvLookup& spawn_env) {
  return spawn_env ? spawn_env(command) : EnvPairs{};
}

}  // namespace

Result<nlohmann::json> probe_initialize_with_env(const Argv& command, const EnvPairs& env, Timeout timeout) {
  if (command.empty()) return std::unexpected(AcpError::message("empty ACP command"));
  auto client = Client::start_with_env(command, env);
  if (!client) return std::unexpected(client.error());
  client->set_policy(probe_policy({}));
  auto result = client->initialize(timeout);
  client->close();
  return result;
}

Result<nlohmann::json> probe_initialize(const Argv& command, Timeout timeout,
                                        const SpawnEnvLookup& spawn_env) {
  return probe_initialize_with_env(command, lookup_env(command, spawn_env), timeout);
}

Result<void> probe_reachable_with_env(const Argv& command, const EnvPairs& env, Timeout timeout) {
  auto result = probe_initialize_with_env(command, env, timeout);
  if (!result) return std::unexpected(result.error());
  return {};
}

Result<void> probe_reachable(const Argv& command, Timeout timeout, const SpawnEnvLookup& spawn_env) {
  return probe_reachable_with_env(command, lookup_env(command, spawn_env), timeout);
}

Result<PromptResult> run_probe(const Argv& command, std::string_view cwd, std::string_view mcp_url,
                               std::string_view token, const std::optional<std::string>& prompt,
                               const SpawnEnvLookup& spawn_env) {
  auto client = Client::start_with_env(command, lookup_env(command, spawn_env));
  if (!client) return std::unexpected(client.error());
  client->set_policy(probe_policy(cwd));
  if (auto init = client->initialize(PROBE_INITIALIZE); !init) return std::unexpected(init.error());
  const std::string text = prompt && !prompt->empty() ? *prompt : std::string(DEFAULT_PROBE_PROMPT);
  McpServer server{
      "http",
      "quillory",
      std::string(mcp_url),
      {{"Authorization", fmt::format("Bearer {}", token)}, {"MCP-Protocol-Version", "2025-03-26"}}};
  auto session = client->new_session_with_meta(cwd, {server}, std::nullopt, PROBE_SESSION);
  if (!session) return std::unexpected(session.error());
  return client->prompt(session->session_id, text, PROBE_PROMPT);
}

}  // namespace quillory::acp
