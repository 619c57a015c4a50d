// The fixes the Agents pane offers for agent software that is not ready, and what the page must show
// before one runs: what will run, what changes on this Mac, why, and how to undo it. The user's click on
// that sheet is the consent; without it nothing is installed.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/commands.h"
#include "discovery/discover.h"
#include "service/actions.h"
#include "service/ipc.h"

namespace quillory::commands {

struct ConsentDetails {
  std::string title;
  std::string what_runs;
  std::string what_changes;
  std::string why;
  std::string how_to_undo;  // empty when there is nothing to undo; still written

  bool operator==(const ConsentDetails&) const = default;
};
// The five keys in the order of the record, every one always present.
[[nodiscard]] nlohmann::ordered_json to_json(const ConsentDetails& details);

// The sheet for the fix with this id (compared exactly) among the fixes on offer for `agents`; "action {}
// is no longer applicable" when it is not there, or the failing install preview's text.
[[nodiscard]] Result<ConsentDetails> consent_details_for(std::string_view action_id,
                                                         const std::vector<discover::Agent>& agents);

// Probes the agents afresh (storing them as the cache; a failed probe counts as no agents) and describes
// the fix with this id.
[[nodiscard]] Result<ConsentDetails> ui_consent_details(const ipc::Hooks& hooks, std::string_view action_id);
[[nodiscard]] actions::Outcome ui_check_agents(const ipc::Hooks& hooks);
// Without `confirm` the consent refusal, before anything else: nothing is probed or installed.
[[nodiscard]] actions::Outcome ui_agent_action(const ipc::Hooks& hooks, std::string_view action_id,
                                               bool confirm);
[[nodiscard]] actions::Outcome ui_recovery(const ipc::Hooks& hooks, std::string_view action);
[[nodiscard]] actions::Diagnostics ui_diagnostics(const ipc::Hooks& hooks);

}  // namespace quillory::commands
