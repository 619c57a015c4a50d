// The onboarding ("doctor") report: for each built-in harness how far it is usable on this machine, what
// it still needs, and the suggested actions (install the adapter, set up the runtime, open a page, show
// manual steps) a user can take next. Looks at the machine again on every call and changes nothing.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/adapter_install.h"
#include "discovery/discover.h"

namespace quillory::adapter_install {

// The official Node.js site, where the Node.js actions and hints send the user.
inline constexpr std::string_view NODEJS_URL = "https://nodejs.org/";

struct ToolchainStatus {
  std::optional<std::string> npm;   // what resolve_npm finds (the managed runtime's first)
  std::optional<std::string> npx;   // on PATH
  std::optional<std::string> node;  // on PATH; the managed runtime is not looked at
  bool can_install_adapters = false;

  bool operator==(const ToolchainStatus&) const = default;
};

enum class ActionKind : std::uint8_t {
  install_adapter,
  install_runtime,
  open_cli_docs,
  open_adapter_docs,
  open_nodejs,
  manual_instructions,
};
[[nodiscard]] std::string_view name(ActionKind kind);

struct AgentAction {
  std::string id;  // stable: "install:codex", "open:nodejs", ...
  ActionKind kind = ActionKind::open_cli_docs;
  std::string label;  // button text, ends with "…"
  std::string agent_id;
  std::string url{};
  std::string npm_package{};

  bool operator==(const AgentAction&) const = default;
};

struct OnboardItem {
  std::string id;
  std::string name;
  AcpKind acp_kind = AcpKind::native;
  Availability availability;
  std::string detail;
  std::string underlying_cli_path;
  std::string acp_binary_path;
  bool needs_adapter_install = false;
  std::string npm_package;
  std::string manual_instructions;
  std::string next_step;
  std::vector<AgentAction> actions;
};

struct OnboardReport {
  ToolchainStatus toolchain;
  std::vector<OnboardItem> items;
  std::vector<std::string> adapters_to_install;
  std::vector<AgentAction> actions;  // every item's, each id once
};

[[nodiscard]] nlohmann::ordered_json to_json(const ToolchainStatus& toolchain);
[[nodiscard]] nlohmann::ordered_json to_json(const AgentAction& action);
[[nodiscard]] nlohmann::ordered_json to_json(const OnboardItem& item);
[[nodiscard]] nlohmann::ordered_json to_json(const OnboardReport& report);

[[nodiscard]] ToolchainStatus toolchain_status();
// The actions of one built-in harness that is enabled and not ready; empty for anything else.
[[nodiscard]] std::vector<AgentAction> actions_for_agent(const discover::Agent& agent,
                                                         const ToolchainStatus& toolchain);
// Every agent's actions in order, each id once (the first keeps its agent_id).
[[nodiscard]] std::vector<AgentAction> actions_for_agents(const std::vector<discover::Agent>& agents);
[[nodiscard]] std::string next_step_hint(const discover::Agent& agent, const ToolchainStatus& toolchain);
// The step-by-step text for installing an adapter by hand; only for the two adapter harnesses.
[[nodiscard]] std::optional<std::string> manual_install_instructions(std::string_view harness_id);
[[nodiscard]] std::optional<std::string_view> cli_docs_url(std::string_view harness_id);

// Probes with the saved overrides (defaults when the state cannot be read); with `probe_acp` each found
// agent must also answer within 2.5 s.
[[nodiscard]] OnboardReport doctor_report(bool probe_acp);
// User-defined agents in the options are dropped: they are never reported, and are not started.
[[nodiscard]] OnboardReport doctor_report_with(discover::Options options);

}  // namespace quillory::adapter_install
