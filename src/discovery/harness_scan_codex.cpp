// Codex: ~/.codex/config.toml, models_cache.json and the rollout histories under sessions/.
#include <algorithm>

#include "base/text.h"
#include "discovery/harness_scan.h"
#include "discovery/harness_scan_readers.h"

namespace quillory::harness_scan {
namespace {

bool is_rollout(std::string_view name) {
  return name.starts_with("rollout-") && name.ends_with(".jsonl");
}

std::string unquoted(std::string_view s) {
  s = text::trim(s);
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return std::string(s);
}

std::vector<ModelOption> read_models(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::vector<ModelOption> models;
  auto text = read_capped(path, max_bytes);
  if (!text) return models;
  auto doc = json::parse(*text);
  if (!doc) return models;
  const json::Node* list = member(*doc, "models");
  if (!list || list->kind != json::Kind::Array) return models;
  for (const auto& item : list->items) {
    const std::string* slug = string_member(item, "slug");
    if (!slug) continue;
    ModelOption m;
    m.id = *slug;
    const std::string* label = string_member(item, "display_name");
    m.label = label ? *label : *slug;
    if (const json::Node* levels = member(item, "supported_reasoning_levels");
        levels && levels->kind == json::Kind::Array) {
      for (const auto& level : levels->items)
        if (const std::string* effort = string_member(level, "effort")) m.efforts.push_back(*effort);
    }
    if (const std::string* effort = string_member(item, "default_reasoning_level"))
      m.default_effort = *effort;
    models.push_back(std::move(m));
  }
  return models;
}

struct SessionCwd {
  std::string cwd;  // trimmed
  std::string branch;
};

void read_rollout(Agg& agg, const HistoryCandidate& file, std::uint64_t max_bytes) {
  std::vector<SessionCwd> cwds;
  read_history(file.path, max_bytes, [&](const json::Node& line) {
    const std::string* type = string_member(line, "type");
    const json::Node* payload = member(line, "payload");
    if (!type || !payload) return;
    if (*type == "response_item") {
      const std::string* name = string_member(*payload, "name");
      if (!name) return;
      const std::string* command = nullptr;
      std::optional<json::Node> arguments;
      if (const std::string* text = string_member(*payload, "arguments")) {
        if (auto parsed = json::parse(*text)) {
          arguments = std::move(*parsed);
          command = string_member(*arguments, "cmd");
        }
      }
      record_tool_use(agg, *name, command, file.modified);
    } else if (*type == "session_meta") {
      const std::string* cwd = string_member(*payload, "cwd");
      if (!cwd) return;
      // A blank or relative cwd names no workspace; the file may still name a real one later.
      auto root = usable_root(*cwd);
      if (!root) return;
      if (std::any_of(cwds.begin(), cwds.end(), [&](const auto& c) { return c.cwd == *root; })) return;
      const json::Node* git = member(*payload, "git");
      const std::string* branch = git ? string_member(*git, "branch") : nullptr;
      cwds.push_back({std::string(*root), branch ? *branch : std::string()});
    } else if (*type == "turn_context") {
      const json::Node* roots = member(*payload, "workspace_roots");
      if (!roots || roots->kind != json::Kind::Array) return;
      for (const auto& root : roots->items)
        if (root.kind == json::Kind::String) agg.workspace(root.string, "session", file.modified);
    }
  });
  if (cwds.empty()) return;
  for (const auto& c : cwds) {
    agg.workspace(c.cwd, "session", file.modified);
    agg.count_session(c.cwd, c.branch);
  }
  ++agg.sessions_scanned;
}

}  // namespace

ScanResult scan_codex(const Options& options) {
  const std::filesystem::path base = options.home / ".codex";
  if (!is_dir(base)) return ScanResult::empty("codex", "Codex is not installed for this user.");
  Agg agg;
  std::string notes, default_model, default_effort;

  const std::filesystem::path config = base / "config.toml";
  if (auto toml =
          read_config(config, options, notes, "Codex config exceeded the scan byte cap and was truncated.")) {
    default_model = toml_value(*toml, "", "model").value_or("");
    default_effort = toml_value(*toml, "", "model_reasoning_effort").value_or("");
    for (const auto& section : toml_sections(*toml)) {
      if (section.starts_with("projects."))
        agg.workspace(unquoted(std::string_view(section).substr(9)), "config", std::nullopt);
    }
    record_config_servers(agg, *toml, config);
  }

  auto models = read_models(base / "models_cache.json", options.max_bytes);

  const HistoryNotes history_notes{
      "No Codex sessions found in the expected layout.",
      "One or more Codex histories exceeded the scan byte cap and were truncated."};
  read_histories(base / "sessions", is_rollout, options, history_notes, notes,
                 [&](const HistoryCandidate& file) { read_rollout(agg, file, options.max_bytes); });
  return std::move(agg).finish("codex", std::move(models), std::move(default_model),
                               std::move(default_effort), std::move(notes));
}

}  // namespace quillory::harness_scan
