#include "desktop/commands/commands_fixes.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/platform_words.h"
#include "base/text.h"
#include "discovery/adapter_install_doctor.h"
#include "discovery/adapter_install_run.h"
#include "discovery/node_runtime.h"
#include "service/product.h"
#include "service/recovery.h"

namespace quillory::commands {

nlohmann::ordered_json to_json(const ConsentDetails& details) {
  nlohmann::ordered_json out;
  out["title"] = details.title;
  out["what_runs"] = details.what_runs;
  out["what_changes"] = details.what_changes;
  out["why"] = details.why;
  out["how_to_undo"] = details.how_to_undo;
  return out;
}

Result<ConsentDetails> consent_details_for(std::string_view action_id,
                                           const std::vector<discover::Agent>& agents) {
  using adapter_install::ActionKind;
  const auto offered = adapter_install::actions_for_agents(agents);
  const auto fix = std::ranges::find(offered, action_id, &adapter_install::AgentAction::id);
  if (fix == offered.end())
    return std::unexpected(Error{fmt::format("action {} is no longer applicable", text::quoted(action_id))});

  const std::string label = discover::agent_label(fix->agent_id);
  const std::string needs_connector =
      fmt::format("{} needs this connector before Quillory can start it.", label);
  ConsentDetails details;
  details.title = fix->label;

  if (fix->kind == ActionKind::install_adapter) {
    auto preview = adapter_install::install_preview(fix->agent_id);
    if (!preview) return std::unexpected(Error{std::move(preview.error().text)});
    details.what_runs = preview->install_command;
    details.what_changes = fmt::format("Installs {} into Quillory's private adapter directory at {}.",
                                       preview->package_spec, preview->prefix);
    details.why = needs_connector;
    details.how_to_undo = preview->uninstall_command;
    return details;
  }

  if (fix->kind == ActionKind::install_runtime) {
    auto runtime = node_runtime::install_preview();
    if (!runtime) return std::unexpected(Error{std::move(runtime.error().text)});
    details.what_runs = fmt::format("1. Download Node {} from {}\n   verified against {}", runtime->version,
                                    runtime->archive_url, runtime->checksums_url);
    details.what_changes = fmt::format("Adds a private JavaScript runtime (~{}MB) at {}.", runtime->approx_mb,
                                       runtime->install_dir);
    details.why =
        fmt::format(fmt::runtime(platform_words::adapt_fixed(
                        "{} runs on a JavaScript runtime this Mac does not have yet. Nothing outside "
                        "Quillory's own folder is touched.")),
                    label);
    details.how_to_undo = runtime->rollback;
    // Without a connector to describe, the sheet still shows the runtime it would set up.
    if (auto connector = adapter_install::install_preview(fix->agent_id)) {
      details.what_runs += fmt::format("\n2. {}", connector->install_command);
      details.what_changes += fmt::format(" Then installs {} into Quillory's private connector folder at {}.",
                                          connector->package_spec, connector->prefix);
      details.how_to_undo = fmt::format("{}\n{}", connector->uninstall_command, runtime->rollback);
    }
    return details;
  }

  details.what_runs = "Opens a page in your browser.";
  details.what_changes = platform_words::adapt_fixed("Nothing on this Mac changes.");
  details.why = needs_connector;
  return details;
}

Result<ConsentDetails> ui_consent_details(const ipc::Hooks& hooks, std::string_view action_id) {
  auto agents = actions::refresh_agents_cache(hooks);
  return consent_details_for(action_id, agents ? *agents : std::vector<discover::Agent>{});
}

actions::Outcome ui_check_agents(const ipc::Hooks& hooks) {
  return actions::discover_once(hooks);
}

actions::Outcome ui_agent_action(const ipc::Hooks& hooks, std::string_view action_id, bool confirm) {
  if (!confirm) return consent_refusal();
  return actions::agent_action(hooks, action_id);
}

actions::Outcome ui_recovery(const ipc::Hooks& hooks, std::string_view action) {
  return actions::recovery(hooks, action);
}

actions::Diagnostics ui_diagnostics(const ipc::Hooks& hooks) {
  return actions::diagnostics(hooks);
}

}  // namespace quillory::commands
