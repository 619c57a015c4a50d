// How findings become observations, and what a scan may open and keep.
#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

#include "base/text.h"
#include "discovery/harness_scan.h"

namespace quillory::harness_scan {
namespace {

bool later(const std::optional<Time>& time, const std::optional<Time>& than) {
  return time && (!than || *time > *than);
}

// A name the tables may hold: trimmed, not blank, not above the byte limit.
std::optional<std::string_view> usable_name(std::string_view name, std::size_t max_bytes) {
  name = text::trim(name);
  if (name.empty() || name.size() > max_bytes) return std::nullopt;
  return name;
}

// The entry of `key`, created when the table still takes new keys; null otherwise.
template <class Map, class Make>
typename Map::mapped_type* entry(Map& table, std::string_view key, Make make) {
  std::string k(key);
  if (auto it = table.find(k); it != table.end()) return &it->second;
  if (table.size() >= MAX_TABLE_KEYS) return nullptr;
  return &table.emplace(std::move(k), make()).first->second;
}

bool existing_directory(const std::string& root) {
  std::error_code ec;
  return std::filesystem::is_directory(root, ec);
}

// One scalar value of valid UTF-8 from s[i]; invalid bytes come one at a time as U+FFFD, never white space.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const std::size_t need = b0 >= 0xF8 ? 0 : b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  if (need == 0 || i + need >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b0 & (0x3F >> need);
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += need + 1;
  return c;
}

// The words of a segment, split at Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const bool space = text::is_white_space(next_char(s, i));
    if (space && in_word) out.push_back(s.substr(start, at - start));
    if (!space && !in_word) start = at;
    in_word = !space;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

constexpr std::array<std::string_view, 7> WRAPPERS = {"env",   "sudo",    "exec",   "time",
                                                      "nohup", "command", "builtin"};
constexpr std::array<std::string_view, 17> SEGMENT_ENDS = {
    "cd",   "do",    ".",   "source", "export", "then", "done", "fi",   "if",
    "else", "while", "for", "set",    "unset",  "echo", "true", "false"};
constexpr std::array<std::string_view, 8> DENIED_NAMES = {".env",
                                                          "auth.json",
                                                          "history.json",
                                                          "history.jsonl",
                                                          "credentials.json",
                                                          "oauth_creds.json",
                                                          ".credentials.json",
                                                          "mcp_credentials.json"};
constexpr std::array<std::string_view, 3> DENIED_ENDINGS = {".lock", ".pem", ".key"};
constexpr std::array<std::string_view, 6> DENIED_WORDS = {"credential", "auth",     "token",
                                                          "secret",     "password", "key"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

std::optional<std::string_view> usable_root(std::string_view root) {
  root = text::trim(root);
  if (root.empty() || root.front() != '/' || root.size() > MAX_ROOT_BYTES) return std::nullopt;
  if (root.find('\0') != std::string_view::npos) return std::nullopt;
  return root;
}

void Agg::workspace(std::string_view root, std::string_view source, std::optional<Time> time) {
  auto key = usable_root(root);
  if (!key) return;
  auto* w = entry(workspaces_, *key, [&] {
    WorkspaceObservation made;
    made.root = std::string(*key);
    made.source = std::string(source);
    made.exists = existing_directory(made.root);
    return made;
  });
  if (!w) return;
  if (source == "session") w->source = "session";
  if (later(time, w->last_seen)) w->last_seen = time;
}

void Agg::mcp_config(std::string_view name, std::string_view config_path) {
  auto key = usable_name(name, MAX_SERVER_NAME_BYTES);
  if (!key) return;
  auto* m = entry(mcp_, *key, [&] {
    return McpObservation{std::string(*key), "config", "", 0, std::nullopt};
  });
  if (m && m->config_path.empty()) m->config_path = std::string(config_path);
}

void Agg::mcp_call(std::string_view name, std::optional<Time> time) {
  auto key = usable_name(name, MAX_SERVER_NAME_BYTES);
  if (!key) return;
  auto* m = entry(mcp_, *key, [&] {
    return McpObservation{std::string(*key), "session", "", 0, std::nullopt};
  });
  if (!m) return;
  ++m->calls;
  if (later(time, m->last_seen)) m->last_seen = time;
}

void Agg::tool(std::string_view name) {
  auto key = usable_name(name, MAX_TOOL_NAME_BYTES);
  if (!key) return;
  if (auto* count = entry(tools_, *key, [] { return std::uint64_t{0}; })) ++*count;
}

WorkspaceObservation* Agg::find_workspace(std::string_view root) {
  auto it = workspaces_.find(std::string(text::trim(root)));
  return it == workspaces_.end() ? nullptr : &it->second;
}

void Agg::count_session(std::string_view root, std::string_view branch) {
  auto* w = find_workspace(root);
  if (!w) return;
  ++w->sessions;
  if (!branch.empty()) w->branch = std::string(branch);
}

ScanResult Agg::finish(std::string harness_id, std::vector<ModelOption> models, std::string default_model,
                       std::string default_effort, std::string note) && {
  ScanResult r;
  r.harness_id = std::move(harness_id);
  for (auto& [_, w] : workspaces_) r.workspaces.push_back(std::move(w));
  std::sort(r.workspaces.begin(), r.workspaces.end(), [](const auto& a, const auto& b) {
    if (a.last_seen != b.last_seen) return later(a.last_seen, b.last_seen);
    if (a.sessions != b.sessions) return a.sessions > b.sessions;
    return a.root < b.root;
  });
  for (auto& [_, m] : mcp_) r.mcp.push_back(std::move(m));
  std::sort(r.mcp.begin(), r.mcp.end(), [](const auto& a, const auto& b) {
    if (a.calls != b.calls) return a.calls > b.calls;
    return a.name < b.name;
  });
  for (auto& [name, count] : tools_) r.tools.push_back({name, count});
  std::sort(r.tools.begin(), r.tools.end(), [](const auto& a, const auto& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  if (r.tools.size() > MAX_TOOLS_KEPT) r.tools.resize(MAX_TOOLS_KEPT);
  r.models = std::move(models);
  r.default_model = std::move(default_model);
  r.default_effort = std::move(default_effort);
  r.sessions_scanned = sessions_scanned;
  r.note = std::move(note);
  r.scanned_at = datetime::now();
  return r;
}

bool is_denied(const std::filesystem::path& path) {
  for (const auto& part : path.relative_path()) {
    if (part == ".git" || part == "node_modules") return true;
  }
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return true;
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (one_of(lower, DENIED_NAMES)) return true;
  for (auto ending : DENIED_ENDINGS)
    if (lower.ends_with(ending)) return true;
  for (auto word : DENIED_WORDS)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::optional<std::string> segment_head(std::string_view segment) {
  static constexpr std::string_view STRIP = "(){}\"'`$!";
  for (std::string_view word : words(segment)) {
    const auto first = word.find_first_not_of(STRIP);
    if (first == std::string_view::npos) continue;
    word = word.substr(first, word.find_last_not_of(STRIP) - first + 1);
    if (word.front() == '-' || word.find('=') != std::string_view::npos) continue;
    if (one_of(word, WRAPPERS)) continue;
    if (one_of(word, SEGMENT_ENDS)) return std::nullopt;
    std::string_view base = word;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return std::string(word);
    return std::string(base);
  }
  return std::nullopt;
}

std::optional<std::string> command_head(std::string_view command_line) {
  std::size_t start = 0;
  while (start <= command_line.size()) {
    std::size_t end = command_line.find_first_of(";&|\n", start);
    if (end == std::string_view::npos) end = command_line.size();
    if (auto head = segment_head(command_line.substr(start, end - start))) return head;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> mcp_server_from_tool(std::string_view tool_name) {
  static constexpr std::string_view PREFIX = "mcp__";
  if (!tool_name.starts_with(PREFIX)) return std::nullopt;
  std::string_view rest = tool_name.substr(PREFIX.size());
  std::string_view server = rest.substr(0, rest.find("__"));
  if (server.empty()) return std::nullopt;
  return std::string(server);
}

}  // namespace quillory::harness_scan
