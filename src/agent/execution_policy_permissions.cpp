// Deciding an agent's permission requests against the turn's policy: classify the tool call, gather the
// places the request names, check each against the approved roots, and apply one fixed table. No user is
// asked; every doubt ends in a refusal.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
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
// file contents, diffs, commands) stays out: a diff whose new text begins with "//" is not a path.
// Patterns are places too: a glob names every place it can match.
enum class KeyPlace { None, Path, Pattern };

KeyPlace place_of_key(std::string_view key) {
  const std::string k = ascii_lower(key);
  // What a file holds is not where it is ("file_text", "fileContent").
  for (std::string_view content : {"text", "content", "contents", "body", "data"})
    if (k.ends_with(content)) return KeyPlace::None;
  if (k.find("pattern") != std::string::npos || k.find("glob") != std::string::npos) return KeyPlace::Pattern;
  for (std::string_view part : {"path", "file", "dir", "input", "folder"})
    if (k.find(part) != std::string::npos) return KeyPlace::Path;
  for (std::string_view exact : {"cwd", "root", "args", "toolcall", "tool_call", "locations", "location",
                                 "target", "source", "destination", "dest", "src", "dst"})
    if (k == exact) return KeyPlace::Path;
  return KeyPlace::None;
}

bool has_parent_component(std::string_view text) {
  for (const auto& part : fs::path(text))
    if (part == "..") return true;
  return false;
}

// The place a glob pattern can reach: the directory its literal part names, up to the first wildcard. A
// pattern that can leave that directory (an absolute or home alternative in braces, a "..", a leading
// "~", "$" or "%") is kept whole or as "/", so that checking it refuses it.
std::string pattern_place(std::string_view pattern) {
  if (pattern.starts_with('~') || pattern.starts_with('$') || pattern.starts_with('%') ||
      has_parent_component(pattern))
    return std::string(pattern);
  const std::size_t wildcard = pattern.find_first_of("*?[{");
  if (wildcard == std::string_view::npos) return std::string(pattern);
  const std::string_view rest = pattern.substr(wildcard);
  for (std::string_view escape : {"{/", ",/", "{~", ",~"})
    if (rest.find(escape) != std::string_view::npos) return "/";
  const std::string_view literal = pattern.substr(0, wildcard);
  const std::size_t slash = literal.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(literal.substr(0, slash + 1));
}

void collect(const json& value, PathCollection& out, std::size_t depth, KeyPlace place) {
  if (depth >= MAX_COLLECT_DEPTH) {
    // What lies deeper is not looked at, so it may hide a place.
    if ((value.is_structured() && !value.empty()) ||
        (place != KeyPlace::None && value.is_string() &&
         !text::trim(value.get_ref<const std::string&>()).empty()))
      out.cut_short = true;
    return;
  }
  if (value.is_string()) {
    if (place == KeyPlace::None) return;
    // Every text under a place key counts, whatever it looks like: "..", "~" and bare names are places
    // too, and checking them decides, not their shape.
    const std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return;
    if (out.paths.size() >= MAX_COLLECTED_PATHS) {
      out.cut_short = true;
      return;
    }
    out.paths.push_back(place == KeyPlace::Pattern ? pattern_place(trimmed) : std::string(trimmed));
  } else if (value.is_array()) {
    for (const auto& element : value) collect(element, out, depth + 1, place);
  } else if (value.is_object()) {
    // nlohmann::json keeps members in ascending key order.
    for (const auto& [key, child] : value.items()) collect(child, out, depth + 1, place_of_key(key));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a file URI ("file:///p" or "file://localhost/p", percent escapes decoded), or nullopt
// when the text is a file URI that names no local absolute path. Other texts are returned as they are.
std::optional<std::string> local_path_of(std::string_view text) {
  constexpr std::string_view scheme = "file://";
  if (text.size() < scheme.size() || ascii_lower(text.substr(0, scheme.size())) != scheme)
    return std::string(text);
  std::string_view rest = text.substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = ascii_lower(rest.substr(0, slash));
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string path;
  for (std::size_t i = slash; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    if (i + 2 >= rest.size() || hex_value(rest[i + 1]) < 0 || hex_value(rest[i + 2]) < 0) return std::nullopt;
    path += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
    i += 2;
  }
  return path;
}

// Where an absolute path leads: every symbolic link on the way is followed, the last component included
// and a dangling link too (it is judged by the place it would create), and components that do not exist
// yet are appended as written. nullopt when the links loop.
std::optional<fs::path> resolve_place(const fs::path& absolute) {
  constexpr int max_links = 40;
  std::vector<std::string> pending;  // components still to walk, the next one last
  auto push_front = [&](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p) {
      const std::string& s = part.native();
      if (!s.empty() && s != "/" && s != ".") parts.push_back(s);
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_front(absolute);
  fs::path place("/");
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == "..") {
      place = place.parent_path();
      continue;
    }
    fs::path next = place / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      // Missing (or not ours to look at): nothing below it can be a link we could see, so the rest is
      // taken as written.
      place = std::move(next);
      continue;
    }
    if (++links > max_links) return std::nullopt;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    if (target.starts_with('/')) place = "/";
    push_front(target);
  }
  return place;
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
  collect(value, out, depth, KeyPlace::Path);
}

bool looks_like_path(std::string_view text) {
  return text.find("://") == std::string_view::npos && text.find('/') != std::string_view::npos &&
         text.find(' ') == std::string_view::npos && text.size() < 512;
}

bool path_allowed(const ExecutionPolicy& policy, std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return false;
  const std::optional<std::string> local = local_path_of(trimmed);
  if (!local || local->empty()) return false;
  if (local->front() == '$' || local->front() == '%' || local->front() == '~') return false;
  if (has_parent_component(*local)) return false;

  const fs::path given(*local);
  std::error_code ec;
  const fs::path base = policy.cwd.empty() ? fs::current_path(ec) : policy.cwd;
  const fs::path joined = given.is_absolute() ? given : base / given;
  // Judged where a write would land: through every link, including a last component that is a link to a
  // file not there yet, and a link on the way to directories not made yet.
  const std::optional<fs::path> place = resolve_place(joined);
  if (!place) return false;
  for (const auto& root : policy.roots)
    if (path_within_root(root, *place)) return true;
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
