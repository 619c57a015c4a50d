// Claude Code: ~/.claude.json and the histories under ~/.claude/projects/<slug>/.
#include <algorithm>

#include "base/text.h"
#include "discovery/harness_scan.h"
#include "discovery/harness_scan_readers.h"

namespace quillory::harness_scan {
namespace {

bool is_history(std::string_view name) {
  return name.size() > 6 && name.ends_with(".jsonl");
}

void record_servers(Agg& agg, const json::Node* servers, const std::string& config_path) {
  if (!servers || servers->kind != json::Kind::Object) return;
  for (const auto& m : servers->members) agg.mcp_config(m.key, config_path);
}

void read_config_json(Agg& agg, const std::filesystem::path& path, const Options& options,
                      std::string& notes) {
  auto text =
      read_config(path, options, notes, "Claude Code config exceeded the scan byte cap and was truncated.");
  if (!text) return;
  auto doc = json::parse(*text);
  if (!doc) return;
  const std::string shown = display_path(path);
  record_servers(agg, member(*doc, "mcpServers"), shown);
  const json::Node* projects = member(*doc, "projects");
  if (!projects || projects->kind != json::Kind::Object) return;
  for (const auto& project : projects->members) {
    agg.workspace(project.key, "config", std::nullopt);
    record_servers(agg, member(project.value, "mcpServers"), shown);
    if (const json::Node* enabled = member(project.value, "enabledMcpjsonServers");
        enabled && enabled->kind == json::Kind::Array) {
      for (const auto& name : enabled->items)
        if (name.kind == json::Kind::String) agg.mcp_config(name.string, shown);
    }
  }
}

void read_session(Agg& agg, const HistoryCandidate& file, std::uint64_t max_bytes) {
  std::string cwd, branch;
  read_history(file.path, max_bytes, [&](const json::Node& line) {
    if (cwd.empty()) {
      // A blank or relative cwd is no cwd: a later line of the file may still give the real one.
      if (const std::string* c = string_member(line, "cwd"))
        if (auto root = usable_root(*c)) cwd = std::string(*root);
    }
    if (branch.empty()) {
      if (const std::string* b = string_member(line, "gitBranch")) branch = *b;
    }
    const json::Node* message = member(line, "message");
    const json::Node* content = message ? member(*message, "content") : nullptr;
    if (!content || content->kind != json::Kind::Array) return;
    for (const auto& item : content->items) {
      const std::string* type = string_member(item, "type");
      const std::string* name = string_member(item, "name");
      if (!type || *type != "tool_use" || !name) continue;
      const json::Node* input = member(item, "input");
      record_tool_use(agg, *name, input ? string_member(*input, "command") : nullptr, file.modified);
    }
  });
  if (!cwd.empty()) {
    agg.workspace(cwd, "session", file.modified);
    agg.count_session(cwd, branch);
    ++agg.sessions_scanned;
    return;
  }
  // Claude Code names a project's folder after its path with every slash turned into a hyphen.
  std::string slug = file.path.parent_path().filename().native();
  if (slug.empty() || slug.front() != '-' || !text::is_valid_utf8(slug)) return;
  std::replace(slug.begin(), slug.end(), '-', '/');
  agg.workspace(slug, "path_slug", file.modified);
}

}  // namespace

ScanResult scan_claude_code(const Options& options) {
  const std::filesystem::path base = options.home / ".claude";
  const std::filesystem::path config = options.home / ".claude.json";
  std::error_code ec;
  if (!is_dir(base) && !std::filesystem::is_regular_file(config, ec))
    return ScanResult::empty("claude_code", "Claude Code is not installed for this user.");
  Agg agg;
  std::string notes;
  read_config_json(agg, config, options, notes);

  const HistoryNotes history_notes{
      "No Claude Code sessions found in the expected layout.",
      "One or more Claude Code histories exceeded the scan byte cap and were truncated."};
  read_histories(base / "projects", is_history, options, history_notes, notes,
                 [&](const HistoryCandidate& file) { read_session(agg, file, options.max_bytes); });
  return std::move(agg).finish("claude_code", {}, "", "", std::move(notes));
}

}  // namespace quillory::harness_scan
