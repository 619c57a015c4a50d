// The state directory and `state.json`: the one file in which every process of the system keeps its
// settings and sign-in bookkeeping. Every change is a locked read-modify-write (a transaction); tokens
// never reach the file but live in the token store (secret.h), and each transaction keeps the two in step.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/json.h"
#include "state/discover_agents.h"
#include "state/secret.h"
#include "state/updater_pending.h"

namespace quillory::config {

struct ConfigError {
  enum class Kind { Io, Json, Secret, Message };
  Kind kind = Kind::Message;
  std::string detail;

  static ConfigError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ConfigError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static ConfigError secret(std::string text) { return {Kind::Secret, std::move(text)}; }
  static ConfigError message(std::string text) { return {Kind::Message, std::move(text)}; }

  // "io: {}", "json: {}", "secret: {}", or the message as it stands.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, ConfigError>;

// QUILLORY_DESKTOP_HOME as given (relative values joined to the current directory) unless it is blank,
// else ~/.quillory-desktop. Never creates it.
std::expected<std::filesystem::path, ConfigError> dir();
// dir() / "state.json".
std::expected<std::filesystem::path, ConfigError> path();
// The cloud the system talks to when the state names none (a build setting).
std::string default_base_url();

// One row of the last agent discovery, as cached in `agents_cache`. Stored as text; not checked.
struct AgentCacheEntry {
  std::string id;
  std::string name;
  std::string status;  // ready, not_ready, partial, busy
  std::string detail;
  std::string path;
  std::string command;
  bool enabled = true;
  std::string availability;
  std::string acp_kind;  // native or adapter
  std::string underlying_cli_path;
  std::string adapter_npm_package;

  bool operator==(const AgentCacheEntry&) const = default;
};

// `id`, `name`, `status` required; a missing `enabled` is true.
json::Status json_read(json::Reader& r, const json::Node& n, AgentCacheEntry& out);
// `id`, `name`, `status`, `enabled` always; the other texts only when not empty.
nlohmann::ordered_json to_json(const AgentCacheEntry& entry);

// The built-in harnesses an override may name.
inline constexpr std::string_view BUILT_IN_HARNESS_IDS[] = {"codex", "claude_code", "grok_build",
                                                            "gemini_cli"};

// Everything `state.json` holds, plus the two tokens, which only ever live in memory and the token store.
struct State {
  std::string base_url = default_base_url();
  std::string client_id;
  std::string access_token;   // never written to the file
  std::string refresh_token;  // never written to the file
  std::string token_type;
  std::optional<datetime::Time> expires_at;
  std::string resource;
  std::string runtime_id;
  std::optional<datetime::Time> updated_at;
  bool discovery_enabled = false;
  std::optional<bool> open_at_login;
  std::optional<bool> auto_update_checks;
  std::optional<updater::PendingUpdate> pending_update;
  std::optional<datetime::Time> last_update_check_at;
  std::vector<AgentCacheEntry> agents_cache;
  std::optional<datetime::Time> agents_cache_at;
  std::map<std::string, discover::AgentOverride> agents_overrides;
  std::vector<discover::UserAgentSpec> agents_user;
  std::optional<datetime::Time> worker_heartbeat_at;
  bool task_active = false;
  // Absolute paths as the user set them. An entry whose directory is missing right now (an unmounted
  // disk) stays here so that it is not lost; use usable_workspace_roots() wherever the roots grant access.
  std::vector<std::string> default_workspace_roots;
  bool allow_full_user_agent = false;
  bool prefer_os_sandbox = false;
  bool require_mcp_attestation = false;

  // True when expires_at is set and now is strictly later than 30 s before it.
  [[nodiscard]] bool access_expired() const;
  // The base (base_url without trailing slashes, or the default when empty) + "/mcp".
  [[nodiscard]] std::string mcp_url() const;
  // resource when set, else mcp_url().
  [[nodiscard]] std::string resource_audience() const;
  [[nodiscard]] discover::Options discover_options() const;
  // The entries of default_workspace_roots that are absolute paths of existing directories, in order.
  [[nodiscard]] std::vector<std::string> usable_workspace_roots() const;

  // Edits made inside update(). The two that check their input store the checked (trimmed) text and
  // answer a refusal text instead, leaving the record as it was.
  [[nodiscard]] std::optional<std::string> set_agent_override(std::string_view id,
                                                              discover::AgentOverride override_);
  bool clear_agent_override(std::string_view id);
  [[nodiscard]] std::optional<std::string> upsert_user_agent(discover::UserAgentSpec spec);
  bool remove_user_agent(std::string_view id);
};

// ---- the file, without locking (only the transactions below call these) ----

// Reads, checks and repairs `state.json`; the defaults when it does not exist. Never writes.
Result<State> load_json_unlocked();
// Replaces `state.json` atomically and durably (0600, in a 0700 directory), stamping updated_at and
// leaving the tokens out. The caller's record is not changed.
Result<void> save_json_unlocked(const State& state);
// The repairs of the reader: drops relative workspace roots, clears malformed runtime and client ids
// (one line on stderr each), unsets times more than a day ahead and an expiry more than 400 days ahead,
// and clears task_active when the worker's heartbeat is older than 45 s or missing.
void sanitize_state_invariants(State& state, datetime::Time now);

// The file's JSON form as the writer writes it (no tokens; updated_at as the record holds it).
nlohmann::ordered_json to_json(const State& state);

// ---- transactions: each locks `state.json.lock`, reads, changes, stores changed tokens, writes ----

// The current record with its tokens, read under the state lock so that the file and the tokens belong to
// the same transaction. Moves plain tokens found in the file into the token store (and only then writes
// the file); otherwise writes nothing, though taking the lock leaves `state.json.lock` in an existing
// state directory. A missing state directory is not created.
Result<State> load();
// The same, but a locked keyring is not asked for its password: the read fails at once as a Secret error.
// What only reports or looks reads so.
Result<State> load_without_asking();
// Applies the change under the lock and writes the result, even when nothing changed.
Result<State> update(const std::function<void(State&)>& change);
// For a change that touches no token and runs many times a minute (the worker's liveness stamp): the same
// locked read-modify-write as update, but the token store is neither read nor written, which is most of a
// transaction's cost. The record returned carries no tokens. A file that still holds plain tokens goes
// through update, which moves them to the store first.
Result<State> update_file_only(const std::function<void(State&)>& change);
// The same, for a change that may find the record already as it would make it: `change` answers whether it
// changed anything, and a record it left alone is not written again. It decides under the lock, so a stamp
// another thread or process wrote since the caller last looked costs no second durable rewrite.
Result<State> update_file_only_if(const std::function<bool(State&)>& change);
// The record as the file holds it, without its tokens and without asking the token store. Unlocked: the
// file is only ever replaced whole, so a reader sees one version of it.
Result<State> load_file_only();
// A new sign-in: takes the session's tokens, token_type and expires_at as given, and its client_id,
// base_url and resource where they are not empty. A client_id the loader would refuse is an error; nothing
// is stored. Only a sign-in calls it: tokens read earlier are never written back, since another process may
// have refreshed or signed out since (see store_refreshed_tokens).
Result<State> merge_auth_session(const State& session);
// What a conditional change of the sign-in found: `done` when it was made; `state` is what is stored after.
struct SessionChange {
  State state;
  bool done = false;
  // Done in the token store, while the state file could not be written (a full disk): why. The tokens
  // stand; the file keeps the old expiry, so the next reader only refreshes again.
  std::string file_not_written{};
};
// A refresh's outcome (tokens, token_type, expires_at), stored only while the stored refresh token is still
// `spent`, the one the refresh presented: otherwise another process refreshed or signed out meanwhile,
// and what it stored stands. Tokens that reached the token store count as stored whether or not the file
// could be written after them.
Result<SessionChange> store_refreshed_tokens(std::string_view spent, const State& refreshed);
// The session cleared only while the stored refresh token is still `refused`, the one the cloud turned
// down: a sign-in or refresh stored since is kept.
Result<SessionChange> clear_refused_session(std::string_view refused);
// A runtime id the loader would refuse is an error; nothing is stored.
Result<State> merge_runtime_id(std::string_view runtime_id);
// Drops trailing slashes; a different stored base clears the sign-in (client and runtime ids, resource,
// both tokens in the store); then stores the base and resource = base + "/mcp".
Result<State> set_base_url(std::string_view base_url);
Result<State> clear_session();
Result<State> clear_client_id();
Result<State> record_update_check(std::optional<updater::PendingUpdate> pending, datetime::Time checked_at);

// The record with the tokens the store holds (a token the store lacks keeps the record's value).
Result<State> hydrate_tokens(State state);
[[nodiscard]] secret::StoreHandle get_token_store();
// Whether a harness must attest its task MCP scope. When the state cannot be read the answer is yes.
[[nodiscard]] bool require_mcp_attestation();

// Removes the temp files that a write of the state folder's own stores killed half way left beside the
// file it was to replace ("state-{uuid}.tmp", and the same for agent_profiles, document_sessions and
// harness_scan_cache): regular files of exactly those names only, never a link, and each store's only
// while no other process holds that store's lock, as a write in progress does. Hosts run it at their
// start; failures are ignored.
void remove_leftover_temp_files();

}  // namespace quillory::config
