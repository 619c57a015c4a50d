// The two read-only views of the agent command: the onboarding report as text, and the harness scan with
// its consent rule, its cache and its text and JSON output.
#include <fmt/format.h>

#include <vector>

#include "base/datetime.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/cli_agent.h"
#include "discovery/adapter_install_run.h"
#include "discovery/harness_scan.h"
#include "discovery/node_runtime.h"

namespace quillory::cli {
namespace {

std::string_view or_dash(const std::optional<std::string>& path) {
  return path ? std::string_view(*path) : std::string_view("-");
}

void print_scan_text(const harness_scan::ScanResult& r) {
  out_line(fmt::format("{} — scanned {} session(s) at {}", r.harness_id, r.sessions_scanned,
                       datetime::format_rfc3339(r.scanned_at)));
  if (!r.note.empty()) out_line(fmt::format("note: {}", r.note));
  if (!r.default_model.empty())
    out_line(fmt::format("default model: {}{}", r.default_model,
                         r.default_effort.empty() ? std::string() : " (" + r.default_effort + ")"));
  if (!r.models.empty()) {
    std::vector<std::string_view> ids;
    for (const auto& m : r.models) ids.push_back(m.id);
    out_line(fmt::format("models: {}", fmt::join(ids, ", ")));
  }
  out("workspaces:\n");
  for (const auto& w : r.workspaces)
    out_line(fmt::format("  {}  sessions={}  source={}  last_seen={}{}", w.root, w.sessions, w.source,
                         w.last_seen ? datetime::format_rfc3339(*w.last_seen) : std::string("-"),
                         w.exists ? "" : "  (missing)"));
  out("mcp:\n");
  for (const auto& m : r.mcp)
    out_line(fmt::format("  {}  source={}  calls={}{}", m.name, m.source, m.calls,
                         m.config_path.empty() ? std::string() : "  from=" + m.config_path));
  if (!r.tools.empty()) {
    std::vector<std::string> tools;
    for (const auto& t : r.tools) tools.push_back(fmt::format("{}×{}", t.name, t.count));
    out_line(fmt::format("tools: {}", fmt::join(tools, ", ")));
  }
}

Result print_scan(const harness_scan::ScanResult& result, bool as_json) {
  if (!as_json) {
    print_scan_text(result);
    return {};
  }
  try {
    out(harness_scan::to_json(result).dump(2) + "\n");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace

void print_doctor_report(const adapter_install::OnboardReport& report) {
  const auto& tc = report.toolchain;
  out("toolchain:\n");
  out_line(fmt::format("  node={}  npm={}  npx={}  can_install_adapters={}", or_dash(tc.node),
                       or_dash(tc.npm), or_dash(tc.npx), tc.can_install_adapters));
  const bool needs_runtime = node_runtime::provisioning_required();
  if (needs_runtime)
    out(
        fmt::format("  tip: no usable runtime — `quillory agent setup --install --yes` installs a pinned one "
                    "(Node {}); a system install from {} is optional\n",
                    node_runtime::NODE_VERSION, adapter_install::NODEJS_URL));
  out("agents:\n");
  for (const auto& item : report.items) {
    out_line(fmt::format("  {} ({})  availability={}  acp_kind={}  {}", item.id, item.name,
                         item.availability.name(), adapter_install::name(item.acp_kind), item.detail));
    if (!item.underlying_cli_path.empty())
      out_line(fmt::format("    underlying_cli: {}", item.underlying_cli_path));
    if (!item.acp_binary_path.empty()) out_line(fmt::format("    acp_binary: {}", item.acp_binary_path));
    if (item.needs_adapter_install) {
      if (auto preview = adapter_install::install_preview(item.id)) {
        out_line(fmt::format("    needs: {}", preview->install_command));
        out_line(fmt::format("    rollback: {}", preview->uninstall_command));
      } else {
        out_line(fmt::format("    needs: pinned adapter install for {}", item.npm_package));
      }
    }
    if (!item.next_step.empty()) out_line(fmt::format("    next: {}", item.next_step));
    for (const auto& action : item.actions)
      out_line(fmt::format("    action: {} ({})", action.label, action.id));
  }
  if (!report.adapters_to_install.empty()) {
    out_line(fmt::format("adapters_to_install: {}", fmt::join(report.adapters_to_install, ", ")));
    out("\nTo set these up (consent required):\n  quillory agent setup --install --yes\n");
    if (needs_runtime)
      out("  (installs a pinned runtime first; nothing outside Quillory's folder changes)\n");
  }
}

Result cmd_agent_scan(Args args) {
  std::string harness;
  bool consent = false, as_json = false, cached = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--yes" || word == "-y") {
      consent = true;
    } else if (word == "--json") {
      as_json = true;
    } else if (word == "--cached") {
      cached = true;
    } else if (word == "--harness") {
      harness = i + 1 < args.size() ? args[++i] : std::string();
    } else if (harness.empty() && word.empty()) {
      continue;
    } else if (harness.empty() && !word.starts_with('-')) {
      harness = word;
    } else {
      return std::unexpected("unknown agent scan flag " + text::quoted(word));
    }
  }
  if (harness.empty())
    return std::unexpected(
        std::string("usage: quillory agent scan <grok_build|claude_code|codex|gemini_cli> "
                    "[--cached] [--json] --yes"));
  if (cached) {
    auto stored = harness_scan::cache_get(harness);
    if (!stored)
      return std::unexpected("no cached scan for " + text::quoted(harness) + "; run without --cached");
    return print_scan(*stored, as_json);
  }
  if (!consent)
    return std::unexpected(
        fmt::format("consent required: `quillory agent scan {} --yes` reads {}'s local config "
                    "and session history (never credentials) to suggest workspaces and MCP "
                    "servers",
                    harness, harness));
  auto options = harness_scan::Options::for_home();
  if (!options) return std::unexpected(options.error().text);
  auto result = harness_scan::scan(harness, *options);
  if (!result) return std::unexpected(result.error().text);
  if (auto stored = harness_scan::cache_put(*result); !stored) return std::unexpected(stored.error().text);
  return print_scan(*result, as_json);
}

}  // namespace quillory::cli
