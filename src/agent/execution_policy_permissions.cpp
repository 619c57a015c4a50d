// Deciding an agent's permission requests against the turn's policy: classify the tool call, gather the
// places the request names, check each against the approved roots, and apply one fixed table. No user is
// asked; every doubt ends in a refusal.
#include <array>
#include <string>

#include "agent/execution_policy.h"
#include "base/text.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct ActionClass {
  std::string_view name;
  std::vector<std::string_view> tokens;
};

// Tried in this order; the first class with a matching token wins.
const std::array<ActionClass, 7> ACTION_CLASSES = {{
    {"shell",
     {"sh", "zsh", "bash", "exec", "shell", "execute", "command", "terminal", "bash_tool",
      "run_terminal_cmd"}},
    {"delete", {"rm", "delete", "remove", "unlink"}},
    {"write",
     {"edit", "write", "create", "edit_file", "write_file", "applypatch", "apply_patch", "str_replace"}},
    {"network", {"http", "https", "curl", "wget", "fetch", "network", "web_fetch"}},
    {"search", {"rg", "grep", "search", "ripgrep", "find_content"}},
    {"list", {"ls", "glob", "list", "listdir", "readdir", "list_dir"}},
    {"read", {"cat", "read", "view", "type", "readfile", "read_file"}},
}};

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member of the camel-case tool call, or, only when that one is absent, of the snake-case one.
const json* tool_call_member(const json& params, std::string_view key) {
  if (const json* call = member(params, "toolCall")) {
    if (const json* value = member(*call, key)) return value;
  }
  if (const json* call = member(params, "tool_call")) return member(*call, key);
  return nullptr;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keys under which a request names a place. Beyond the usual path-like names this takes the tool call's
// `locations` and its raw input (whatever the agent's tool calls its arguments), while free text (titles,
// file contents, diffs, commands, patterns) stays out: a diff whose new text begins with "//" is not a path.
bool is_place_key(std::string_view key) {
  const std::string k = ascii_lower(key);
  for (std::string_view part : {"path", "file", "dir", "input", "folder"})
    if (k.find(part) != std::string::npos) return true;
  for (std::string_view exact : {"cwd", "root", "args", "toolcall", "tool_call", "locations", "location",
                                 "target", "source", "destination", "dest", "src", "dst"})
    if (k == exact) return true;
  return false;
}

bool takes_string(std::string_view trimmed) {
  return trimmed.starts_with('/') || trimmed.starts_with("~/") || looks_like_path(trimmed);
}

void collect(const json& value, PathCollection& out, std::size_t depth, bool place) {
  if (depth >= MAX_COLLECT_DEPTH) {
    // What lies deeper is not looked at, so it may hide a place.
    if ((value.is_structured() && !value.empty()) ||
        (place && value.is_string() && takes_string(text::trim(value.get_ref<const std::string&>()))))
      out.cut_short = true;
    return;
  }
  if (value.is_string()) {
    if (!place) return;
    const std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
    if (!takes_string(trimmed)) return;
    if (out.paths.size() >= MAX_COLLECTED_PATHS) {
      out.cut_short = true;
      return;
    }
    out.paths.emplace_back(trimmed);
  } else if (value.is_array()) {
    for (const auto& element : value) collect(element, out, depth + 1, place);
  } else if (value.is_object()) {
    // nlohmann::json keeps members in ascending key order.
    for (const auto& [key, child] : value.items()) collect(child, out, depth + 1, is_place_key(key));
  }
}

enum class Decision { Allow, Deny };

Decision decide(std::string_view action_class, bool refused, bool any_path, Containment containment) {
  if (refused) return Decision::Deny;
  const bool sandboxed = containment == Containment::OsSandbox;
  if (action_class == "read" || action_class == "list" || action_class == "search") return Decision::Allow;
  if (action_class == "write") return (any_path || !sandboxed) ? Decision::Allow : Decision::Deny;
  return sandboxed ? Decision::Deny : Decision::Allow;
}

}  // namespace

std::string classify_permission_request(const std::optional<json>& params) {
  if (!params) return "unknown";
  std::vector<const json*> sources = {
      tool_call_member(*params, "kind"),  tool_call_member(*params, "name"),
      tool_call_member(*params, "title"), member(*params, "kind"),
      member(*params, "title"),           member(*params, "toolName"),
  };
  std::string joined;
  bool first = true;
  for (const json* source : sources) {
    if (!source || !source->is_string()) continue;
    if (!first) joined += ' ';
    joined += source->get_ref<const std::string&>();
    first = false;
  }
  joined = ascii_lower(joined);
  if (joined.empty()) return "unknown";

  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= joined.size(); ++i) {
    if (i < joined.size() && is_token_char(joined[i])) continue;
    if (i > start) tokens.emplace_back(joined.data() + start, i - start);
    start = i + 1;
  }
  for (const auto& action_class : ACTION_CLASSES) {
    for (std::string_view token : tokens)
      for (std::string_view known : action_class.tokens)
        if (token == known) return std::string(action_class.name);
  }
  return "unknown";
}

void collect_path_strings(const json& value, PathCollection& out, std::size_t depth) {
  collect(value, out, depth, true);
}

bool looks_like_path(std::string_view text) {
  return text.find("://") == std::string_view::npos && text.find('/') != std::string_view::npos &&
         text.find(' ') == std::string_view::npos && text.size() < 512;
}

bool path_allowed(const ExecutionPolicy& policy, std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return false;
  if (trimmed.front() == '$' || trimmed.front() == '%' || trimmed.front() == '~') return false;
  for (const auto& part : fs::path(trimmed))
    if (part == "..") return false;

  const fs::path given(trimmed);
  const fs::path joined = given.is_absolute() ? given : policy.cwd / given;

  std::error_code ec;
  fs::path place = fs::canonical(joined, ec);
  if (ec) {
    // A file about to be created: its parent decides, so a root reached through a link still counts.
    place = joined;
    std::string bare = joined.native();
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    const fs::path parent = fs::path(bare).parent_path();
    const fs::path name = fs::path(bare).filename();
    if (!parent.empty() && !name.empty() && name != ".") {
      std::error_code parent_ec;
      fs::path canonical_parent = fs::canonical(parent, parent_ec);
      if (!parent_ec) place = canonical_parent / name;
    }
  }
  for (const auto& root : policy.roots)
    if (path_within_root(root, place)) return true;
  return false;
}

bool decide_permission(const ExecutionPolicy& policy, const std::optional<json>& params) {
  const std::string action_class = classify_permission_request(params);
  PathCollection collected;
  if (params) collect_path_strings(*params, collected);

  bool refused = collected.cut_short;
  for (const auto& path : collected.paths) {
    if (refused) break;
    refused = !path_allowed(policy, path);
  }
  const Decision decision = decide(action_class, refused, !collected.paths.empty(), policy.containment);

  audit(AuditEvent{
      .kind = "permission",
      .task_id = policy.task_id,
      .document_id = policy.document_id,
      .agent_id = policy.agent_id,
      .action_class = action_class,
      .decision = decision == Decision::Allow ? "allow_once" : "cancel",
      .containment = std::string(containment_text(policy.containment)),
      .detail = collected.paths.empty() ? std::string("paths=none")
                                        : "paths=" + std::to_string(collected.paths.size()),
  });
  return decision == Decision::Deny;
}

}  // namespace quillory::execution_policy
