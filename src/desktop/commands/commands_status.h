// The window's two views of this machine: the header's plain-language status (can this Mac take document
// work, and what fixes it when not) and the Agents pane's list of agent software with the fixes on offer.
// Both are built fresh for every call from the services' own records; nothing of them is kept.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/adapter_install_doctor.h"
#include "discovery/discover.h"
#include "service/ipc.h"
#include "service/status.h"
#include "state/config.h"

namespace quillory::commands {

struct StatusView {
  status::Snapshot snapshot;
  std::string headline;
  std::string explanation;
  std::string tone;             // "ready", "working", "attention" or "paused"
  std::string recovery_action;  // left out of the JSON when empty, as is its label
  std::string recovery_label;
  std::string account_host;
  std::string machine;
  std::string default_agent;
  std::string last_contact;  // always written, empty without a heartbeat
  std::string app_version;
  std::string pending_update;  // left out of the JSON when empty
};
// Keys in the order of the record; the snapshot embedded with its own keys.
[[nodiscard]] nlohmann::ordered_json to_json(const StatusView& view);

struct AgentsView {
  std::vector<discover::Agent> agents;
  std::vector<adapter_install::AgentAction> actions;
  adapter_install::ToolchainStatus toolchain;
};
// "agents", "actions", "toolchain".
[[nodiscard]] nlohmann::ordered_json to_json(const AgentsView& view);

// This machine's host name, trimmed; "This Mac" when there is none or it is not UTF-8. A system call, not
// a child process: the name check asks on every keystroke.
[[nodiscard]] std::string machine_label();
// The name (else the id) of the first enabled, ready built-in agent in the order grok_build, claude_code,
// codex, gemini_cli; "None ready" when there is none. User-defined agents never count.
[[nodiscard]] std::string default_agent_name(const std::vector<discover::Agent>& agents);
// The host alone of an absolute URL; any other text unchanged.
[[nodiscard]] std::string host_of(std::string_view url);

// The window's label for a recovery action: "" for none, "Fix" for one it does not know.
[[nodiscard]] std::string_view recovery_label_for(std::string_view action);
// One sentence that says what the snapshot's state means.
[[nodiscard]] std::string_view explanation_for(const status::Snapshot& snapshot);
[[nodiscard]] std::string_view tone_for(status::IconState icon);

// Everything of the status view but the probing: `headline` is the product headline of the snapshot,
// `state` the loaded state (for its pending update).
[[nodiscard]] StatusView status_view(status::Snapshot snapshot, std::string headline,
                                     const config::State& state, std::string_view app_version);
// The fixes on offer for these agents and the toolchain they were chosen with.
[[nodiscard]] AgentsView agents_view(std::vector<discover::Agent> agents);

// The snapshot of the stored state (the defaults when it cannot be read), probing the agents again only
// when their cache is empty or stale, and its view. Never fails.
[[nodiscard]] StatusView ui_status(const ipc::Hooks& hooks);
// Probes the agents afresh and stores them as the cache; a failed probe gives empty lists.
[[nodiscard]] AgentsView ui_agents(const ipc::Hooks& hooks);

}  // namespace quillory::commands
