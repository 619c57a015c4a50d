// What the system knows about the AI coding agents it can drive: the fixed table of the four built-in
// harnesses, the probed agent record with its readiness and availability, and how each harness is started
// over ACP: its command line, how a model and effort choice reaches it, and which provenance its MCP scope
// attestation must name. Everything here is a pure function of its arguments and the table, except where
// a spawn plan asks for the adapter environment and the trust check asks whether a path lies in the
// adapter prefix.
//
// Harness ids are compared exactly and case-sensitively; any id that is not built-in (a user-defined
// agent's) is native, has no model support and no adapter environment.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/adapter_install.h"
#include "discovery/agent_profiles_model.h"
#include "state/discover_agents.h"

namespace quillory::discover {

struct Error {
  std::string text;  // one line
};

using Argv = std::vector<std::string>;
using EnvPairs = std::vector<adapter_install::EnvPair>;

// How well model selection is established for a harness.
enum class ModelSupport : std::uint8_t { verified, unverified, unsupported };
// How a harness takes a model choice: ACP config options after session/new, command-line flags, or not.
enum class ModelMechanism : std::uint8_t { config_option, spawn_args, none };
// Readiness of an agent record. Probes give the first three; `busy` only comes back from cached rows.
enum class Status : std::uint8_t { ready, not_ready, partial, busy };

[[nodiscard]] std::string_view name(ModelSupport support);
[[nodiscard]] std::string_view name(ModelMechanism mechanism);
[[nodiscard]] std::string_view name(Status status);

// One row of the built-in harness table.
struct BuiltInSpec {
  std::optional<std::string_view> underlying_cli;  // the product CLI an adapter drives
  std::string_view id;
  std::string_view label;
  std::span<const std::string_view> executables;  // ACP entry names, tried in order
  std::string_view model_note;
  std::span<const std::string_view> mac_apps;
  std::span<const std::string_view> windows_dirs;
  std::span<const std::string_view> home_dirs;
  Argv (*argv_builder)(std::string_view program);
  Argv (*model_args)(Argv argv, const agent_profiles::ModelChoice& choice);
  EnvPairs (*model_env)(const agent_profiles::ModelChoice& choice);
  ModelSupport model_support;
  ModelMechanism model_mechanism;
  bool supports_session_mcp;
};

// grok_build, claude_code, codex, gemini_cli: the order of probe results and of the worker's preference.
extern const std::array<BuiltInSpec, 4> BUILT_IN_SPECS;
// The row of exactly this id, or nullptr.
[[nodiscard]] const BuiltInSpec* built_in_spec(std::string_view id);

// One probed agent.
struct Agent {
  std::string id{};
  std::string name{};
  std::string command{};
  std::string path{};  // written only when not empty, as are detail, source, acp_argv and the last two
  bool ready = false;
  Status status = Status::not_ready;
  std::string detail{};
  std::string source{};  // "built_in", "override" or "user"
  Argv acp_argv{};
  bool enabled = true;
  bool supports_session_mcp = true;
  adapter_install::AcpKind acp_kind = adapter_install::AcpKind::native;
  adapter_install::Availability availability = adapter_install::Availability::not_installed;
  std::string underlying_cli_path{};
  std::string adapter_npm_package{};

  bool operator==(const Agent&) const = default;
};

// Keys in declared order, empty optional texts and lists left out; enums as their lower-case names.
[[nodiscard]] nlohmann::ordered_json to_json(const Agent& agent);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<Agent>& agents);

// The row's label up to the first " (", trimmed ("Claude Code"); any other id likewise from the id.
[[nodiscard]] std::string agent_label(std::string_view harness_id);
// "id=status" per agent, joined by single blanks.
[[nodiscard]] std::string summary_line(const std::vector<Agent>& agents);

// The command line and the environment additions that start one agent.
struct SpawnPlan {
  Argv argv{};
  EnvPairs env{};

  bool operator==(const SpawnPlan&) const = default;
};

// The harness's adapter environment, then, for a built-in harness whose model support is not
// `unsupported` and a choice with something chosen, the row's model environment and model arguments.
[[nodiscard]] SpawnPlan acp_spawn_plan(std::string_view harness_id, const Argv& base,
                                       const agent_profiles::ModelChoice& choice);

// Argument builders of the table.
[[nodiscard]] Argv acp_grok(std::string_view program);  // a program named "grok"/"grok.exe" gets its ACP mode
[[nodiscard]] Argv acp_codex(std::string_view program);   // the program alone (both adapters)
[[nodiscard]] Argv acp_gemini(std::string_view program);  // program, "--acp"
// Model transformers of the table: "--model M" and "--reasoning-effort E" before the first "stdio", or at
// the end when there is none.
[[nodiscard]] Argv model_grok(Argv argv, const agent_profiles::ModelChoice& choice);
[[nodiscard]] Argv no_model_args(Argv argv, const agent_profiles::ModelChoice& choice);
[[nodiscard]] EnvPairs no_model_env(const agent_profiles::ModelChoice& choice);

[[nodiscard]] ModelMechanism model_mechanism(std::string_view harness_id);
struct ModelSupportInfo {
  ModelSupport support;
  std::string_view note;  // the row's note, or "unknown harness"
};
[[nodiscard]] ModelSupportInfo model_support(std::string_view harness_id);
[[nodiscard]] adapter_install::AcpKind acp_kind_for_harness(std::string_view harness_id);

// Which provenance the agent's MCP scope attestation must name: true "trusted_wrapper" (native agents),
// false "pinned_adapter" (an adapter started from the app-private prefix). An adapter started from
// anywhere else is refused.
[[nodiscard]] std::expected<bool, Error> task_mcp_trust_for_command(std::string_view harness_id,
                                                                    const Argv& argv);
// Exactly the four built-in ids.
[[nodiscard]] bool is_worker_supported(std::string_view harness_id);

}  // namespace quillory::discover
