// The `agent` command's own subcommands: list, probe, doctor, setup, install-adapter, set and clear.
// Scan and profile are handed on.
#include "cli/cli_agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/datetime.h"
#include "base/text.h"
#include "cli/cli.h"
#include "discovery/adapter_install_run.h"
#include "discovery/discover.h"
#include "discovery/discover_probe.h"
#include "discovery/node_runtime.h"
#include "service/status.h"

namespace quillory::cli {
namespace {

constexpr std::string_view NO_CONSENT = "refusing to run npm install without consent; re-run with --yes";

bool has_word(Args args, std::string_view word) {
  return std::ranges::find(args, word) != args.end();
}

bool has_consent(Args args) {
  return has_word(args, "--yes") || has_word(args, "-y");
}

std::string joined(const auto& words, std::string_view separator) {
  return fmt::format("{}", fmt::join(words, separator));
}

std::expected<std::vector<discover::Agent>, std::string> probe_agents() {
  // Agent settings only: no token is needed, so the keyring is not asked.
  auto state = config::load_file_only();
  if (!state) return std::unexpected(state.error().text());
  return discover::probe_with(discover_opts_with_prefs(*state));
}

// Stores a fresh probe as the agents cache. Only a courtesy to the next reader, so nothing here fails.
void refresh_agents_cache() {
  auto agents = probe_agents();
  if (agents) (void)status::cache_and_save_agents(*agents, datetime::now());
}

// The last line of a tail, without the line ending that closes it.
std::string last_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (const auto at = text.rfind('\n'); at != std::string_view::npos) text.remove_prefix(at + 1);
  return std::string(text);
}

Result agent_list() {
  auto agents = probe_agents();
  if (!agents) return std::unexpected(agents.error());
  out(fmt::format("worker_supported: {}\n", joined(discover::BUILT_IN_IDS, ", ")));
  const auto toolchain = adapter_install::toolchain_status();
  std::vector<std::string> to_set_up;
  for (const auto& a : *agents) {
    // Ids, paths and details come from the state file, PATH and the agents themselves.
    out_line(fmt::format(
        "{}  status={}  ready={}  availability={}  acp_kind={}  enabled={}  path={}  source={}  detail={}",
        a.id, discover::name(a.status), a.ready, a.availability.name(), adapter_install::name(a.acp_kind),
        a.enabled, a.path.empty() ? "-" : a.path, a.source, a.detail));
    if (!a.underlying_cli_path.empty()) out_line(fmt::format("  underlying_cli: {}", a.underlying_cli_path));
    if (!a.adapter_npm_package.empty()) out_line(fmt::format("  adapter_npm: {}", a.adapter_npm_package));
    if (!a.acp_argv.empty()) out_line(fmt::format("  acp_argv: {}", joined(a.acp_argv, " ")));
    if (!a.ready) out_line(fmt::format("  next: {}", adapter_install::next_step_hint(a, toolchain)));
    const bool missing = a.availability == adapter_install::Availability::adapter_missing ||
                         a.availability == adapter_install::Availability::runtime_missing;
    if (missing && discover::is_worker_supported(a.id)) to_set_up.push_back(a.id);
  }
  if (!to_set_up.empty()) {
    out("\n");
    out_line(fmt::format(
        "Tip: diagnose with `quillory agent doctor`; set these up with consent via `quillory agent "
        "setup --install --yes` (ids: {})",
        joined(to_set_up, ", ")));
  }
  return {};
}

Result agent_probe(Args args) {
  const std::string id = args.size() > 1 ? args[1] : "grok_build";
  auto agents = probe_agents();
  if (!agents) return std::unexpected(agents.error());
  const auto found = std::ranges::find(*agents, id, &discover::Agent::id);
  if (found == agents->end()) return std::unexpected("unknown agent " + text::quoted(id));
  (void)status::cache_and_save_agents(*agents, datetime::now());
  out(discover::to_json(*found).dump(2) + "\n");
  if (!found->ready) return std::unexpected(fmt::format("agent {} not ready: {}", id, found->detail));
  return {};
}

Result agent_doctor(Args args) {
  const auto report = adapter_install::doctor_report(true);
  if (has_word(args, "--json"))
    out(adapter_install::to_json(report).dump(2) + "\n");
  else
    print_doctor_report(report);
  return {};
}

void print_manual_steps(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (auto steps = adapter_install::manual_install_instructions(id)) {
      out(fmt::format("\n--- manual install for {} ---\n", id));
      out_lines(*steps);
    }
}

Result agent_setup(Args args) {
  const auto report = adapter_install::doctor_report(true);
  print_doctor_report(report);
  if (report.adapters_to_install.empty()) {
    out("\nNo missing ACP adapters.\n");
    return {};
  }
  if (!has_word(args, "--install")) {
    out("\nTo set these up (consent required):\n  quillory agent setup --install --yes\n");
    if (node_runtime::provisioning_required())
      out(
          fmt::format("  Quillory installs a pinned runtime (Node {}) first; nothing outside its own folder "
                      "changes.\n",
                      node_runtime::NODE_VERSION));
    out("\nPrefer to do it by hand? Manual steps:\n");
    print_manual_steps(report.adapters_to_install);
    return {};
  }
  if (!has_consent(args)) return std::unexpected(std::string(NO_CONSENT));
  if (node_runtime::provisioning_required()) {
    auto preview = node_runtime::install_preview();
    out("\n");
    out_line(
        fmt::format("No usable JavaScript runtime found. Quillory will install a pinned one into {} first "
                    "(consented with --yes).",
                    preview ? preview->install_dir : std::string("~/.quillory-desktop/runtime")));
  }
  out(fmt::format("\nSetting up {} agent(s) (consented with --yes)…\n", report.adapters_to_install.size()));
  const auto results = adapter_install::install_missing_adapters(report.adapters_to_install);
  bool failed = false;
  for (const auto& r : results) {
    out_line(fmt::format("  {} — {}: {}", r.id, r.ok ? "ok" : "FAILED", r.message));
    if (!r.stderr_tail.empty()) out_line(fmt::format("    stderr: {}", last_line(r.stderr_tail)));
    failed |= !r.ok;
  }
  refresh_agents_cache();
  if (failed) return std::unexpected(std::string("one or more adapter installs failed"));
  out("\nRe-run: quillory agent doctor\n");
  return {};
}

Result agent_install_adapter(Args args) {
  if (args.size() < 2)
    return std::unexpected(std::string("usage: quillory agent install-adapter <claude_code|codex> --yes"));
  const std::string& id = args[1];
  const auto manual = adapter_install::manual_install_instructions(id);
  if (!has_consent(args)) {
    if (manual) out_lines(*manual);
    return std::unexpected(std::string(NO_CONSENT));
  }
  auto installed = adapter_install::install_adapter(id);
  if (!installed) {
    // Standard output may be a pipe to a script; the steps are for the person at the terminal.
    if (manual) std::cerr << escaped_lines(*manual) << std::flush;
    return std::unexpected(installed.error().text);
  }
  out(adapter_install::to_json(*installed).dump(2) + "\n");
  refresh_agents_cache();
  if (!installed->ok) return std::unexpected(installed->message);
  return {};
}

std::vector<std::string> split_args(std::string_view list) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start <= list.size();) {
    auto comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const auto word = text::trim(list.substr(start, comma - start));
    if (!word.empty()) words.emplace_back(word);
    start = comma + 1;
  }
  return words;
}

Result agent_set(Args args) {
  if (args.size() < 2)
    return std::unexpected(std::string(
        "usage: quillory agent set grok_build [--command PATH] [--enabled true|false] [--acp-args a,b,c]"));
  const std::string& id = args[1];
  std::optional<std::string> command;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> acp_args;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& flag = args[i];
    const bool has_value = i + 1 < args.size();
    if (flag == "--command") {
      if (!has_value) return std::unexpected(std::string("--command requires a path"));
      command = args[++i];
    } else if (flag == "--enabled") {
      if (!has_value) return std::unexpected(std::string("--enabled requires true|false"));
      auto value = parse_bool(args[++i]);
      if (!value) return std::unexpected(value.error());
      enabled = *value;
    } else if (flag == "--acp-args") {
      if (!has_value) return std::unexpected(std::string("--acp-args requires comma-separated tokens"));
      acp_args = split_args(args[++i]);
    } else {
      return std::unexpected("unknown agent set flag " + text::quoted(flag));
    }
  }
  std::optional<std::string> refused;
  auto saved = config::update_file_only([&](config::State& state) {
    discover::AgentOverride change;
    if (auto stored = state.agents_overrides.find(id); stored != state.agents_overrides.end())
      change = stored->second;
    if (enabled) change.enabled = enabled;
    if (command) change.command = command->empty() ? std::nullopt : command;
    if (acp_args) change.acp_args = acp_args->empty() ? std::nullopt : acp_args;
    refused = state.set_agent_override(id, std::move(change));
  });
  if (!saved) return std::unexpected(saved.error().text());
  if (refused) return std::unexpected(*refused);
  out_line(fmt::format("ok: override saved for {}", id));
  return {};
}

Result agent_clear(Args args) {
  if (args.size() < 2) return std::unexpected(std::string("usage: quillory agent clear grok_build"));
  const std::string& id = args[1];
  bool removed = false;
  auto saved =
      config::update_file_only([&](config::State& state) { removed = state.clear_agent_override(id); });
  if (!saved) return std::unexpected(saved.error().text());
  out_line(removed ? fmt::format("ok: cleared override for {}", id) : fmt::format("no override for {}", id));
  return {};
}

// The words each subcommand takes: its flags, and how many plain words (an id) it reads. set reads its
// flags itself; only its id, which must not look like one, is checked here.
Result check_agent_words(const std::string& word, Args rest) {
  const std::string command = "agent " + word;
  if (word == "list") return check_words(command, rest);
  if (word == "probe" || word == "clear") return check_words(command, rest, {}, 1);
  if (word == "doctor") return check_words(command, rest, {"--json"});
  if (word == "setup") return check_words(command, rest, {"--install", "--yes", "-y"});
  if (word == "install-adapter") return check_words(command, rest, {"--yes", "-y"}, 1);
  if (word == "set" && !rest.empty()) return check_words(command, rest.first(1), {}, 1);
  return {};
}

}  // namespace

Result cmd_agent(Args args) {
  if (args.empty())
    return std::unexpected(std::string(
        "usage: quillory agent list|probe|doctor|setup|install-adapter|set|clear … (see quillory help)"));
  const std::string& word = args.front();
  if (auto checked = check_agent_words(word, args.subspan(1)); !checked) return checked;
  if (word == "list") return agent_list();
  if (word == "probe") return agent_probe(args);
  if (word == "doctor") return agent_doctor(args);
  if (word == "setup") return agent_setup(args);
  if (word == "install-adapter") return agent_install_adapter(args);
  if (word == "set") return agent_set(args);
  if (word == "clear") return agent_clear(args);
  if (word == "scan") return cmd_agent_scan(args.subspan(1));
  if (word == "profile") return cmd_agent_profile(args.subspan(1));
  return std::unexpected("unknown agent subcommand " + text::quoted(word) +
                         " (list|probe|doctor|setup|install-adapter|set|clear|scan|profile)");
}

}  // namespace quillory::cli
