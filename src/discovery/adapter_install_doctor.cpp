/*
 * Runs discovery once and turns every built-in agent it yields into a report item: what is
 * missing, which actions help, and a one-line hint. doctor_report fills the discovery options from
 * the saved state and passes them to doctor_report_with, which takes one toolchain snapshot before
 * its loop, so that all actions and hints of a report agree on whether npm is there. Actions and
 * hints each switch on the agent's availability, and a new availability value has to be handled in
 * both. The to_json overloads write the result with its keys in a fixed order.
 */
#include "discovery/adapter_install_doctor.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "agent/acp.h"
#include "base/process.h"
#include "discovery/adapter_install_run.h"
#include "discovery/discover_probe.h"
#include "state/config.h"

namespace quillory::adapter_install {
namespace {

// Each probed command gets this limit anew; it does not bound the report as a whole.
constexpr std::chrono::milliseconds ENTRY_PROBE_TIMEOUT{2500};

std::optional<std::string> on_path(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  // A string_view must not be built from a null pointer, so an unset PATH is passed on as nullopt;
  // a PATH that is set but empty goes on as an empty text.
  auto found = process::find_program(
      name, path_env ? std::optional<std::string_view>(path_env) : std::optional<std::string_view>());
  if (!found) return std::nullopt;
  return displayed(*found);
}

// An unknown id comes back as the caller's own view, so the result must not outlive the id.
// actions_for_agent copies it into a string at once.
std::string_view display_name(std::string_view id) {
  if (id == "claude_code") return "Claude";
  if (id == "codex") return "Codex";
  if (id == "grok_build") return "Grok";
  if (id == "gemini_cli") return "Gemini";
  return id;
}

bool is_built_in(std::string_view id) {
  return discover::built_in_spec(id) != nullptr;
}

// The first action with an id wins and later ones are dropped whole, their agent_id included. When
// claude_code and codex both bring "open:nodejs", the one kept names whichever agent came first.
void append_new(std::vector<AgentAction>& into, const std::vector<AgentAction>& actions) {
  for (const auto& action : actions)
    if (std::none_of(into.begin(), into.end(), [&](const AgentAction& a) { return a.id == action.id; }))
      into.push_back(action);
}

// Writes an explicit null, so that a tool that was not found still has its key in the JSON.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::ordered_json actions_json(const std::vector<AgentAction>& actions) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& action : actions) out.push_back(to_json(action));
  return out;
}

}  // namespace

// The texts become the "kind" values of the JSON, so changing one changes the output. The switch
// has no default, which lets a compiler warn about an enumerator that was not added here; the last
// return serves only values outside the enum.
std::string_view name(ActionKind kind) {
  switch (kind) {
    case ActionKind::install_adapter:
      return "install_adapter";
    case ActionKind::install_runtime:
      return "install_runtime";
    case ActionKind::open_cli_docs:
      return "open_cli_docs";
    case ActionKind::open_adapter_docs:
      return "open_adapter_docs";
    case ActionKind::open_nodejs:
      return "open_nodejs";
    case ActionKind::manual_instructions:
      return "manual_instructions";
  }
  return "open_cli_docs";
}

nlohmann::ordered_json to_json(const ToolchainStatus& toolchain) {
  nlohmann::ordered_json out;
  out["npm"] = optional_text(toolchain.npm);
  out["npx"] = optional_text(toolchain.npx);
  out["node"] = optional_text(toolchain.node);
  out["can_install_adapters"] = toolchain.can_install_adapters;
  return out;
}

nlohmann::ordered_json to_json(const AgentAction& action) {
  nlohmann::ordered_json out;
  out["id"] = action.id;
  out["kind"] = name(action.kind);
  out["label"] = action.label;
  out["agent_id"] = action.agent_id;
  // An empty text means that the action has no such value, and its key is then left out instead of
  // written as "".
  if (!action.url.empty()) out["url"] = action.url;
  if (!action.npm_package.empty()) out["npm_package"] = action.npm_package;
  return out;
}

// Paths, package, manual steps and actions appear only when they are not empty; the other keys are
// always written, so a reader must expect the optional ones to be absent.
nlohmann::ordered_json to_json(const OnboardItem& item) {
  nlohmann::ordered_json out;
  out["id"] = item.id;
  out["name"] = item.name;
  out["acp_kind"] = name(item.acp_kind);
  out["availability"] = item.availability.name();
  out["detail"] = item.detail;
  if (!item.underlying_cli_path.empty()) out["underlying_cli_path"] = item.underlying_cli_path;
  if (!item.acp_binary_path.empty()) out["acp_binary_path"] = item.acp_binary_path;
  out["needs_adapter_install"] = item.needs_adapter_install;
  if (!item.npm_package.empty()) out["npm_package"] = item.npm_package;
  if (!item.manual_instructions.empty()) out["manual_instructions"] = item.manual_instructions;
  out["next_step"] = item.next_step;
  if (!item.actions.empty()) out["actions"] = actions_json(item.actions);
  return out;
}

nlohmann::ordered_json to_json(const OnboardReport& report) {
  nlohmann::ordered_json out;
  out["toolchain"] = to_json(report.toolchain);
  // Made an array before the loop: a report without items then writes [], while push_back alone
  // would leave the key out.
  out["items"] = nlohmann::ordered_json::array();
  for (const auto& item : report.items) out["items"].push_back(to_json(item));
  out["adapters_to_install"] = report.adapters_to_install;
  if (!report.actions.empty()) out["actions"] = actions_json(report.actions);
  return out;
}

// The views point at string literals and stay valid for the whole run. For other ids the callers
// either leave the action out or put fallback words into their text.
std::optional<std::string_view> cli_docs_url(std::string_view harness_id) {
  if (harness_id == "claude_code") return "https://docs.anthropic.com/en/docs/claude-code/getting-started";
  if (harness_id == "codex") return "https://developers.openai.com/codex/cli";
  if (harness_id == "grok_build") return "https://docs.x.ai";
  if (harness_id == "gemini_cli") return "https://github.com/google-gemini/gemini-cli";
  return std::nullopt;
}

ToolchainStatus toolchain_status() {
  ToolchainStatus toolchain;
  if (auto npm = resolve_npm()) toolchain.npm = displayed(*npm);
  toolchain.npx = on_path("npx");
  toolchain.node = on_path("node");
  // Depends on npm alone. As npm may come from the managed runtime while node is looked up on PATH
  // only, this can be true with node empty, and false with node found.
  toolchain.can_install_adapters = toolchain.npm.has_value();
  return toolchain;
}

// First filters out agents that need nothing, then lets the availability choose the actions; the
// order of the add calls is the order of the result. For example codex as partial with npm gives
// "docs_cli:codex", then "install:codex".
std::vector<AgentAction> actions_for_agent(const discover::Agent& agent, const ToolchainStatus& toolchain) {
  // Either sign of readiness is enough to give no actions, even when the availability still names
  // something missing.
  if (!agent.enabled || !is_built_in(agent.id) || agent.ready || agent.status == discover::Status::ready)
    return {};
  const std::string label_name(display_name(agent.id));
  const AdapterPackage* package = adapter_package_for(agent.id);
  const auto docs = cli_docs_url(agent.id);
  const bool npm = toolchain.can_install_adapters;
  std::vector<AgentAction> actions;
  auto add = [&](std::string id, ActionKind kind, std::string label, std::string_view url,
                 std::string_view npm_package) {
    actions.push_back(AgentAction{std::move(id), kind, std::move(label), agent.id, std::string(url),
                                  std::string(npm_package)});
  };
  // Dereferences package without a check, so it may be called only where package is known not to
  // be null, as both branches below make sure.
  auto install = [&] {
    add("install:" + agent.id, ActionKind::install_adapter,
        fmt::format("Install {} ACP adapter…", label_name), "", package->npm_package);
  };
  // The id carries no agent id on purpose of merging: it is equal for all agents, so append_new
  // keeps one such action in a combined list.
  auto open_nodejs = [&] {
    add("open:nodejs", ActionKind::open_nodejs, "Install Node.js (needed for adapters)…", NODEJS_URL, "");
  };
  // Adds nothing when no page is known for the id, so no action of this kind has an empty address.
  auto cli_docs = [&](std::string label) {
    if (docs) add("docs_cli:" + agent.id, ActionKind::open_cli_docs, std::move(label), *docs, "");
  };
  switch (agent.availability) {
    case Availability::adapter_missing:
      // An id without an adapter package, such as gemini_cli, has nothing to install here and ends
      // with an empty list.
      if (!package) break;
      if (npm) {
        install();
      } else {
        // Without npm the adapter cannot be installed from here, so the user gets Node.js first,
        // then the manual steps, then the adapter's docs.
        open_nodejs();
        add("manual:" + agent.id, ActionKind::manual_instructions,
            fmt::format("{}: show install instructions…", label_name), package->docs_url,
            package->npm_package);
      }
      add("docs_adapter:" + agent.id, ActionKind::open_adapter_docs,
          fmt::format("{} adapter docs…", label_name), package->docs_url, package->npm_package);
      break;
    // npm is not asked about here: the action is the same with and without it. An id without a
    // package gives an empty npm_package, which the JSON leaves out.
    case Availability::runtime_missing:
      add("install_runtime:" + agent.id, ActionKind::install_runtime, fmt::format("Set up {}…", label_name),
          "", package ? package->npm_package : "");
      break;
    case Availability::cli_missing:
      cli_docs(fmt::format("Install {} CLI…", label_name));
      break;
    case Availability::not_installed:
    case Availability::partial:
      // The product's own CLI comes first, then the adapter or, without npm, Node.js. Native
      // harnesses stop after the CLI page.
      cli_docs(fmt::format("Install {}…", label_name));
      if (agent.acp_kind == AcpKind::adapter && package) {
        if (npm)
          install();
        else
          open_nodejs();
      }
      break;
    case Availability::acp_unreachable:
      cli_docs(fmt::format("{} auth / docs…", label_name));
      break;
    // An agent that is available but not ready gets no action either; next_step_hint tells the
    // user to probe again.
    case Availability::available:
    case Availability::disabled:
      break;
  }
  std::vector<AgentAction> unique;
  append_new(unique, actions);
  return unique;
}

// The toolchain is looked up once for the whole list, which saves repeated lookups and gives every
// agent the same answer about npm.
std::vector<AgentAction> actions_for_agents(const std::vector<discover::Agent>& agents) {
  const ToolchainStatus toolchain = toolchain_status();
  std::vector<AgentAction> all;
  for (const auto& agent : agents) append_new(all, actions_for_agent(agent, toolchain));
  return all;
}

// Unlike actions_for_agent this has no filter: disabled, ready and unknown agents get a hint as
// well, chosen by availability, and the ready flag counts only for available. An id without a docs
// page gets fallback words, so "mine" with cli_missing ends in "Docs: product CLI docs".
std::string next_step_hint(const discover::Agent& agent, const ToolchainStatus& toolchain) {
  const auto docs = cli_docs_url(agent.id);
  switch (agent.availability) {
    case Availability::available:
      return agent.ready ? "Ready for ACP worker."
                         : "ACP entrypoint found; re-run with probe if Ready is required.";
    case Availability::adapter_missing:
      if (toolchain.can_install_adapters)
        return fmt::format("Install ACP adapter: quillory-desktop agent install-adapter {} --yes", agent.id);
      return fmt::format(
          "Install Node.js ({}), then install the pinned ACP adapter into {} (see agent doctor)", NODEJS_URL,
          discover::adapter_prefix_text());
    case Availability::runtime_missing:
      return fmt::format(
          "Install the runtime and connector in one step: quillory agent setup --install --yes ({})",
          agent.id);
    case Availability::cli_missing:
      return fmt::format("Install/authenticate the product CLI (adapter is present). Docs: {}",
                         docs.value_or("product CLI docs"));
    case Availability::not_installed:
      if (agent.acp_kind == AcpKind::adapter)
        return fmt::format("Install product CLI + ACP adapter. CLI docs: {}", docs.value_or(NODEJS_URL));
      return fmt::format("Install CLI and ensure it is on PATH. Docs: {}", docs.value_or("install docs"));
    case Availability::partial:
      return "App/install dir found; put the CLI on PATH, then Discover once.";
    case Availability::acp_unreachable:
      return "ACP binary found but handshake failed; check auth and re-probe.";
    case Availability::disabled:
      return "Disabled by override.";
  }
  return "";
}

std::optional<std::string> manual_install_instructions(std::string_view harness_id) {
  const AdapterPackage* package = adapter_package_for(harness_id);
  if (!package) return std::nullopt;
  // Only two ids have a package, so not being codex means claude_code here. A third package would
  // be described in Claude Code's words.
  const bool codex = harness_id == "codex";
  const std::string prefix = discover::adapter_prefix_text();
  // One element is one line of the text, 17 in all. The tests read lines by position (index 7 is
  // the install command), so adding or moving one shifts them.
  const std::string lines[] = {
      fmt::format("Harness `{}` needs an ACP adapter (not the interactive CLI alone).", harness_id),
      "",
      fmt::format("1. Ensure {} is installed and authenticated.",
                  codex ? "codex (Codex CLI)" : "claude (Claude Code CLI)"),
      fmt::format("CLI docs: {}", cli_docs_url(harness_id).value_or("")),
      codex ? "Quillory requires the Codex CLI; authenticate with `codex login`."
            : "Quillory requires the Claude Code CLI; the desktop app alone is not enough.",
      fmt::format("2. Install Node.js / npm if needed: {}", NODEJS_URL),
      "3. Install the ACP adapter into the app-private prefix (pinned version):",
      install_command_text(prefix, *package),
      fmt::format("Registry: {}", REGISTRY_OF_NPM),
      fmt::format("Rollback: {}", uninstall_command_text(prefix, *package)),
      "4. Confirm the adapter landed under the prefix (a local npm install links",
      "executables into node_modules/.bin, not bin/):",
      fmt::format("ls {}/node_modules/.bin/{}", shell_quoted(prefix), package->bin_name),
      "5. Re-run: quillory agent doctor",
      "",
      fmt::format("Adapter docs: {}", package->docs_url),
      fmt::format("Note: {}", package->description),
  };
  std::string out;
  for (const auto& line : lines) {
    // Recognises the first element by its address, which puts line breaks between the lines and
    // none at the end. The loop variable has to stay a reference: a copy has another address, and
    // the text would then begin with a line break.
    if (&line != &lines[0]) out += '\n';
    out += line;
  }
  return out;
}

OnboardReport doctor_report(bool probe_acp) {
  discover::Options options;
  if (auto state = config::load_file_only())
    options = discover::options_from_prefs(state->agents_overrides, state->agents_user);
  // Has to follow the assignment above, which replaces the options as a whole and would discard a
  // value set earlier.
  options.probe_acp = probe_acp;
  if (probe_acp)
    options.entry_probe = [](const discover::Argv& command) -> std::expected<void, std::string> {
      // The environment function is handed over along with the command because an adapter needs
      // those variables to find its harness program and the managed Node.js. The callback can
      // report only a text, so the error is flattened into one.
      auto reachable = acp::probe_reachable(command, ENTRY_PROBE_TIMEOUT, adapter_spawn_env_for_command);
      if (!reachable) return std::unexpected(reachable.error().text());
      return {};
    };
  return doctor_report_with(std::move(options));
}

// Takes the options by value, so clearing the user agents does not touch the caller's copy. The
// clearing has to come before probe_with, which is where agents would be started.
OnboardReport doctor_report_with(discover::Options options) {
  // User-defined agents are never reported, and probing them would start them.
  options.user_agents.clear();
  OnboardReport report;
  report.toolchain = toolchain_status();
  for (const auto& agent : discover::probe_with(std::move(options))) {
    if (!is_built_in(agent.id)) continue;
    OnboardItem item;
    item.id = agent.id;
    item.name = agent.name;
    item.acp_kind = agent.acp_kind;
    item.availability = agent.availability;
    item.detail = agent.detail;
    item.underlying_cli_path = agent.underlying_cli_path;
    item.acp_binary_path = agent.path;
    if (const AdapterPackage* package = adapter_package_for(agent.id)) {
      item.npm_package = package->npm_package;
      // A missing runtime counts as a missing adapter too. Ids without a package keep the default
      // false and so never enter adapters_to_install.
      item.needs_adapter_install = agent.availability == Availability::adapter_missing ||
                                   agent.availability == Availability::runtime_missing;
    }
    if (item.needs_adapter_install) report.adapters_to_install.push_back(agent.id);
    item.actions = actions_for_agent(agent, report.toolchain);
    // The item keeps its full list while the report takes only ids it does not have yet, so an
    // action shared by two items stands in both items but once in the report.
    append_new(report.actions, item.actions);
    // For an id without an adapter package the text stays empty, and to_json then leaves the key
    // out.
    if (item.needs_adapter_install || agent.availability == Availability::cli_missing ||
        agent.availability == Availability::not_installed)
      item.manual_instructions = manual_install_instructions(agent.id).value_or("");
    item.next_step = next_step_hint(agent, report.toolchain);
    // The item is moved away here, so everything that reads it has to come before.
    report.items.push_back(std::move(item));
  }
  return report;
}

}  // namespace quillory::adapter_install
