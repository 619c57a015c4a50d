// The state record, its file format, the reader with its repairs and the atomic writer.
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "base/fsutil.h"
#include "base/text.h"
#include "state/config.h"
#include "state/config_ids.h"
#include "state/config_stores.h"
#include "state/execution_policy_redact.h"

namespace quillory::config {
namespace {

using std::chrono::seconds;

// `agents_overrides` as read: any key, each value an override.
struct OverrideMap {
  std::map<std::string, discover::AgentOverride> entries;
};

json::Status json_read(json::Reader& r, const json::Node& n, OverrideMap& out) {
  if (n.kind != json::Kind::Object) return std::unexpected(r.invalid_type(n, "a map"));
  out.entries.clear();
  for (const auto& m : n.members) {
    r.push_key(m.key);
    discover::AgentOverride value;
    auto s = json::read(r, m.value, value);
    r.pop();
    if (!s) return s;
    out.entries[m.key] = std::move(value);
  }
  return {};
}

std::string time_text(datetime::Time t) {
  return datetime::format_rfc3339(t);
}

bool is_runtime_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.';
}

bool is_client_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool valid_id(std::string_view id, std::size_t min_len, bool (*allowed)(char)) {
  std::string_view t = text::trim(id);
  return t.size() >= min_len && t.size() <= 128 && std::all_of(t.begin(), t.end(), allowed);
}

bool is_existing_dir(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(p), ec);
}

}  // namespace

bool valid_runtime_id(std::string_view id) {
  return valid_id(id, 1, is_runtime_id_char);
}

bool valid_client_id(std::string_view id) {
  return valid_id(id, 8, is_client_id_char);
}

// ---- agents_cache rows ----

json::Status json_read(json::Reader& r, const json::Node& n, AgentCacheEntry& out) {
  return json::Fields("struct AgentCacheEntry")
      .required("id", out.id)
      .required("name", out.name)
      .required("status", out.status)
      .optional("detail", out.detail)
      .optional("path", out.path)
      .optional("command", out.command)
      .optional("enabled", out.enabled)
      .optional("availability", out.availability)
      .optional("acp_kind", out.acp_kind)
      .optional("underlying_cli_path", out.underlying_cli_path)
      .optional("adapter_npm_package", out.adapter_npm_package)
      .read(r, n);
}

nlohmann::ordered_json to_json(const AgentCacheEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["status"] = e.status;
  if (!e.detail.empty()) j["detail"] = e.detail;
  if (!e.path.empty()) j["path"] = e.path;
  if (!e.command.empty()) j["command"] = e.command;
  j["enabled"] = e.enabled;
  if (!e.availability.empty()) j["availability"] = e.availability;
  if (!e.acp_kind.empty()) j["acp_kind"] = e.acp_kind;
  if (!e.underlying_cli_path.empty()) j["underlying_cli_path"] = e.underlying_cli_path;
  if (!e.adapter_npm_package.empty()) j["adapter_npm_package"] = e.adapter_npm_package;
  return j;
}

// ---- the whole file ----

json::Status json_read(json::Reader& r, const json::Node& n, State& out) {
  OverrideMap overrides;
  auto s = json::Fields("struct State")
               .optional("base_url", out.base_url)
               .optional("client_id", out.client_id)
               .optional("access_token", out.access_token)
               .optional("refresh_token", out.refresh_token)
               .optional("token_type", out.token_type)
               .optional("expires_at", out.expires_at)
               .optional("resource", out.resource)
               .optional("runtime_id", out.runtime_id)
               .optional("updated_at", out.updated_at)
               .optional("discovery_enabled", out.discovery_enabled)
               .optional("open_at_login", out.open_at_login)
               .optional("auto_update_checks", out.auto_update_checks)
               .optional("pending_update", out.pending_update)
               .optional("last_update_check_at", out.last_update_check_at)
               .optional("agents_cache", out.agents_cache)
               .optional("agents_cache_at", out.agents_cache_at)
               .optional("agents_overrides", overrides)
               .optional("agents_user", out.agents_user)
               .optional("worker_heartbeat_at", out.worker_heartbeat_at)
               .optional("task_active", out.task_active)
               .optional("default_workspace_roots", out.default_workspace_roots)
               .optional("allow_full_user_agent", out.allow_full_user_agent)
               .optional("prefer_os_sandbox", out.prefer_os_sandbox)
               .optional("require_mcp_attestation", out.require_mcp_attestation)
               .read(r, n);
  if (!s) return s;
  out.agents_overrides = std::move(overrides.entries);
  return {};
}

nlohmann::ordered_json to_json(const State& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["base_url"] = s.base_url;
  if (!s.client_id.empty()) j["client_id"] = s.client_id;
  if (!s.token_type.empty()) j["token_type"] = s.token_type;
  if (s.expires_at) j["expires_at"] = time_text(*s.expires_at);
  if (!s.resource.empty()) j["resource"] = s.resource;
  if (!s.runtime_id.empty()) j["runtime_id"] = s.runtime_id;
  j["updated_at"] =
      s.updated_at ? nlohmann::ordered_json(time_text(*s.updated_at)) : nlohmann::ordered_json();
  j["discovery_enabled"] = s.discovery_enabled;
  if (s.open_at_login) j["open_at_login"] = *s.open_at_login;
  if (s.auto_update_checks) j["auto_update_checks"] = *s.auto_update_checks;
  if (s.pending_update) j["pending_update"] = updater::to_json(*s.pending_update);
  if (s.last_update_check_at) j["last_update_check_at"] = time_text(*s.last_update_check_at);
  if (!s.agents_cache.empty()) {
    auto& rows = j["agents_cache"] = nlohmann::ordered_json::array();
    for (const auto& e : s.agents_cache) rows.push_back(to_json(e));
  }
  if (s.agents_cache_at) j["agents_cache_at"] = time_text(*s.agents_cache_at);
  if (!s.agents_overrides.empty()) {
    auto& map = j["agents_overrides"] = nlohmann::ordered_json::object();
    for (const auto& [id, o] : s.agents_overrides) map[id] = discover::to_json(o);
  }
  if (!s.agents_user.empty()) {
    auto& users = j["agents_user"] = nlohmann::ordered_json::array();
    for (const auto& u : s.agents_user) users.push_back(discover::to_json(u));
  }
  if (s.worker_heartbeat_at) j["worker_heartbeat_at"] = time_text(*s.worker_heartbeat_at);
  if (s.task_active) j["task_active"] = true;
  if (!s.default_workspace_roots.empty()) j["default_workspace_roots"] = s.default_workspace_roots;
  j["allow_full_user_agent"] = s.allow_full_user_agent;
  j["prefer_os_sandbox"] = s.prefer_os_sandbox;
  j["require_mcp_attestation"] = s.require_mcp_attestation;
  return j;
}

// ---- reader ----

void sanitize_state_invariants(State& s, datetime::Time now) {
  // Relative roots can never be valid. Absolute ones whose directory is missing now stay stored, so that
  // an unmounted disk or a folder renamed for a while does not silently lose the user's setting; they are
  // filtered where the roots are used (usable_workspace_roots).
  std::erase_if(s.default_workspace_roots,
                [](const std::string& root) { return !std::filesystem::path(root).is_absolute(); });

  if (!s.runtime_id.empty() && !valid_runtime_id(s.runtime_id)) {
    // stdio, not fmt::print: a closed stderr must not turn a repair into an exception.
    const std::string line = fmt::format("config: clearing invalid runtime_id {}\n",
                                         text::quoted(execution_policy::redact_id_shared(s.runtime_id)));
    std::fputs(line.c_str(), stderr);
    s.runtime_id.clear();
  }
  if (!s.client_id.empty() && !valid_client_id(s.client_id)) {
    std::fputs("config: clearing invalid client_id\n", stderr);
    s.client_id.clear();
  }

  const datetime::Time day_ahead = now + seconds(86'400);
  for (auto* t : {&s.agents_cache_at, &s.last_update_check_at, &s.worker_heartbeat_at, &s.updated_at})
    if (*t && **t > day_ahead) t->reset();
  if (s.expires_at && *s.expires_at > now + seconds(34'560'000)) s.expires_at.reset();

  if (s.task_active && (!s.worker_heartbeat_at || now - *s.worker_heartbeat_at > seconds(45)))
    s.task_active = false;
}

Result<State> load_json_unlocked() {
  auto file = path();
  if (!file) return std::unexpected(file.error());
  auto content = fsutil::read_file(*file);
  if (!content) return std::unexpected(ConfigError::io(content.error().text));
  if (!*content) return State{};
  const std::string& text = **content;
  if (!text::is_valid_utf8(text))
    return std::unexpected(ConfigError::io(
        fmt::format("cannot read {}: stream did not contain valid UTF-8", text::escaped(file->native()))));

  // Tokens once lived in this file; a copy readable by others must not be trusted or extended.
  struct stat st {};
  if (::stat(file->c_str(), &st) == 0 && (st.st_mode & 0077) != 0)
    return std::unexpected(ConfigError::message(
        fmt::format("state file {} is group/world accessible (mode {:o}); fix permissions or delete it",
                    text::escaped(file->native()), st.st_mode & 0777)));

  auto state = json::decode<State>(text);
  if (!state) return std::unexpected(ConfigError::json(state.error().text));
  // A stored address the base URL rule refuses is kept as it is: the sign-in, the runtime API and the
  // document tools each refuse it where they would use it, and the commands that mend it (config set,
  // login, logout, status) must still be able to read the file.
  if (state->base_url.empty()) state->base_url = default_base_url();
  sanitize_state_invariants(*state, datetime::now());
  return std::move(*state);
}

// ---- writer ----

Result<void> save_json_unlocked(const State& state) {
  auto d = dir();
  if (!d) return std::unexpected(d.error());
  if (auto made = fsutil::ensure_private_dir(*d); !made)
    return std::unexpected(ConfigError::io(made.error().text));

  State copy = state;
  copy.updated_at = datetime::now();
  copy.access_token.clear();
  copy.refresh_token.clear();
  std::string text;
  try {
    text = json::to_pretty(to_json(copy));
  } catch (const std::exception& e) {
    return std::unexpected(ConfigError::json(e.what()));
  }

  // Synced before and after the rename: a crash must leave the old file or the new one, never an empty one.
  fsutil::ReplaceOptions options;
  options.temp_stem = STATE_FILES.temp_stem;
  options.mode = 0600;
  options.sync = true;
  if (auto written = fsutil::replace_file(*d / STATE_FILES.file, text, options); !written)
    return std::unexpected(ConfigError::io(written.error().text));
  return {};
}

// ---- questions and edits ----

bool State::access_expired() const {
  return expires_at && datetime::now() > *expires_at - seconds(30);
}

std::string State::mcp_url() const {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base_url.empty()) return default_base_url() + "/mcp";
  return std::string(base) + "/mcp";
}

std::string State::resource_audience() const {
  return resource.empty() ? mcp_url() : resource;
}

discover::Options State::discover_options() const {
  return discover::options_from_prefs(agents_overrides, agents_user);
}

std::vector<std::string> State::usable_workspace_roots() const {
  std::vector<std::string> out;
  for (const auto& root : default_workspace_roots)
    if (std::filesystem::path(root).is_absolute() && is_existing_dir(root)) out.push_back(root);
  return out;
}

std::optional<std::string> State::set_agent_override(std::string_view id, discover::AgentOverride override_) {
  discover::trim_for_storage(override_);
  if (override_.command)
    if (auto refusal = discover::validate_command_token(*override_.command)) return refusal;
  if (override_.acp_args)
    for (const auto& arg : *override_.acp_args)
      if (auto refusal = discover::validate_arg_token(arg)) return refusal;
  if (std::find(std::begin(BUILT_IN_HARNESS_IDS), std::end(BUILT_IN_HARNESS_IDS), id) ==
      std::end(BUILT_IN_HARNESS_IDS))
    return "unknown built-in agent id " + text::quoted(id);
  agents_overrides.insert_or_assign(std::string(id), std::move(override_));
  return std::nullopt;
}

bool State::clear_agent_override(std::string_view id) {
  auto it = agents_overrides.find(std::string(id));
  if (it == agents_overrides.end()) return false;
  agents_overrides.erase(it);
  return true;
}

std::optional<std::string> State::upsert_user_agent(discover::UserAgentSpec spec) {
  discover::trim_for_storage(spec);
  if (auto refusal = discover::validate_user_spec(spec)) return refusal;
  auto it =
      std::find_if(agents_user.begin(), agents_user.end(), [&](const auto& u) { return u.id == spec.id; });
  if (it != agents_user.end()) {
    *it = std::move(spec);
  } else {
    agents_user.push_back(std::move(spec));
  }
  return std::nullopt;
}

bool State::remove_user_agent(std::string_view id) {
  return std::erase_if(agents_user, [&](const auto& u) { return u.id == id; }) > 0;
}

}  // namespace quillory::config
