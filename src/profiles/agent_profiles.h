// The user's agent profiles: a name, an avatar, a purpose, an identity prompt, a harness with its model
// choice, workspace folders and an MCP allow-list, kept in `agent_profiles.json` in the state directory.
// Every read-modify-write of that file runs under two locks (this process's STORE_LOCK, then the file lock
// shared with the other processes of the machine), so no profile is ever lost to a concurrent change.
// On top of the store: the cleaning rules every field passes, avatars and name clashes, the identity block
// that opens a profile's task prompts, the identities the heartbeat announces, and the working directory
// of a task.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/json.h"
#include "cloud/agent_profiles_identity.h"
#include "discovery/agent_profiles_model.h"
#include "state/file_lock.h"
#include "state/file_lock_store.h"

namespace quillory::agent_profiles {

struct Error {
  std::string text;  // one line, without a prefix of this module
};

template <class T>
using Result = std::expected<T, Error>;

// ---- records ----

[[nodiscard]] std::string default_capability();  // "read_only"
[[nodiscard]] std::string default_mcp_mode();    // "inherit"
[[nodiscard]] std::string default_source();      // "manual"

inline constexpr std::string_view OWN_MCP_SERVER = "quillory";

struct WorkspaceScope {
  std::string root{};
  std::string source = default_source();

  bool operator==(const WorkspaceScope&) const = default;
};

// A default-constructed policy is what an `mcp` object without keys reads as: "inherit", nothing allowed.
struct McpPolicy {
  std::string mode = default_mcp_mode();
  std::vector<std::string> allow{};

  // A profile without any policy: "inherit", allowing only the system's own server.
  [[nodiscard]] static McpPolicy default_policy();
  bool operator==(const McpPolicy&) const = default;
};

struct CloudState {
  bool published = false;
  std::string cloud_agent_id{};
  std::optional<datetime::Time> published_at{};

  bool operator==(const CloudState&) const = default;
};

struct AgentProfile {
  std::string id{};
  std::string name{};
  std::string capability = default_capability();
  std::string purpose{};
  std::string avatar_id{};
  std::string harness_id{};
  ModelChoice model{};
  std::vector<WorkspaceScope> workspaces{};
  McpPolicy mcp = McpPolicy::default_policy();
  std::vector<std::string> tools_seen{};
  std::string identity_prompt{};
  CloudState cloud{};
  std::optional<datetime::Time> created_at{};
  std::optional<datetime::Time> updated_at{};

  bool operator==(const AgentProfile&) const = default;
};

struct StoreFile {
  std::uint32_t version = 1;
  std::vector<AgentProfile> profiles{};

  bool operator==(const StoreFile&) const = default;
};

// Readers: unknown keys skipped, repeated keys refused, "description" read as `purpose`. `ModelChoice`'s
// reader lives with the record in the discovery layer.
json::Status json_read(json::Reader& r, const json::Node& n, WorkspaceScope& out);
json::Status json_read(json::Reader& r, const json::Node& n, McpPolicy& out);
json::Status json_read(json::Reader& r, const json::Node& n, CloudState& out);
json::Status json_read(json::Reader& r, const json::Node& n, AgentProfile& out);
json::Status json_read(json::Reader& r, const json::Node& n, StoreFile& out);

// Writers, keys in declared order; empty optional texts and lists are left out where the file format
// says so. The compact and pretty texts carry the same keys as the value.
nlohmann::ordered_json to_json(const WorkspaceScope& scope);
nlohmann::ordered_json to_json(const McpPolicy& policy);
nlohmann::ordered_json to_json(const CloudState& cloud);
nlohmann::ordered_json to_json(const AgentProfile& profile);
nlohmann::ordered_json to_json(const StoreFile& store);
nlohmann::ordered_json to_json(const std::vector<AgentProfile>& profiles);

template <class T>
[[nodiscard]] std::string to_compact(const T& record) {
  return to_json(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
template <class T>
[[nodiscard]] std::string to_pretty(const T& record) {
  return json::to_pretty(to_json(record));  // ends with a line feed
}

// ---- the store ----

// This process's store mutex; a transaction ended by an exception poisons the store in this process.
using StoreLock = file_lock::StoreLock;
extern StoreLock STORE_LOCK;
// Both locks of the store. Releasing drops the file lock first, then STORE_LOCK.
using StoreGuard = file_lock::StoreGuard;

// config::dir() / "agent_profiles.json".
[[nodiscard]] Result<std::filesystem::path> store_path();
// Waits without limit for STORE_LOCK and then the file lock on "agent_profiles.json.lock" (created with
// its directories when missing, even for reading).
[[nodiscard]] Result<StoreGuard> lock_store();
// The stored profiles in file order; a missing file is an empty store. Call only under the guard.
[[nodiscard]] Result<std::vector<AgentProfile>> load_unlocked();
// Replaces the whole file (version 1) atomically and durably, 0600 in a 0700 directory. Only under the
// guard.
[[nodiscard]] Result<void> save_unlocked(const std::vector<AgentProfile>& profiles);

// ---- creation and update inputs ----

// What a new profile needs. Values are taken as given; create() cleans them.
struct NewProfile {
  std::string name{};
  std::string capability{};  // empty means "read_only"
  std::string purpose{};
  std::string avatar_id{};  // empty: the first free avatar
  std::string harness_id{};
  ModelChoice model{};
  std::vector<WorkspaceScope> workspaces{};
  std::optional<McpPolicy> mcp{};  // none: McpPolicy::default_policy()
  std::vector<std::string> tools_seen{};
  std::string identity_prompt{};

  bool operator==(const NewProfile&) const = default;
};

// The changes of an update; an absent field keeps the stored value, a present one replaces it whole.
struct ProfilePatch {
  std::optional<std::string> name{};
  std::optional<std::string> purpose{};
  std::optional<ModelChoice> model{};
  std::optional<std::vector<WorkspaceScope>> workspaces{};
  std::optional<McpPolicy> mcp{};
  std::optional<std::string> identity_prompt{};
  std::optional<std::string> avatar_id{};

  bool operator==(const ProfilePatch&) const = default;
};

json::Status json_read(json::Reader& r, const json::Node& n, NewProfile& out);
json::Status json_read(json::Reader& r, const json::Node& n, ProfilePatch& out);

// From a request body: refusals name the path of the bad value and end with its line and column
// ("workspaces[0]: missing field `root` at line 1 column 54").
[[nodiscard]] Result<NewProfile> read_new_profile(std::string_view body);
[[nodiscard]] Result<ProfilePatch> read_patch(std::string_view body);
// From an already parsed value: the same rules, refusals without path or position.
[[nodiscard]] Result<NewProfile> new_profile_from_value(const nlohmann::json& value);
[[nodiscard]] Result<ProfilePatch> patch_from_value(const nlohmann::json& value);

// ---- operations (each one transaction under the store guard) ----

inline constexpr std::size_t NAME_MAX_CHARS = 80;
inline constexpr std::size_t PURPOSE_MAX_CHARS = 140;
inline constexpr std::size_t PROMPT_MAX_CHARS = 8000;

// "avatar_01" to "avatar_72"; the order decides which free avatar is handed out first.
extern const std::vector<std::string> AVATAR_IDS;
inline constexpr std::string_view HARNESS_IDS[] = {"grok_build", "claude_code", "codex", "gemini_cli"};

[[nodiscard]] Result<std::vector<AgentProfile>> list();
// The id is trimmed; an empty one gives nothing without touching the store.
[[nodiscard]] Result<std::optional<AgentProfile>> get(std::string_view id);
[[nodiscard]] Result<AgentProfile> create(NewProfile input);
// The id must match exactly.
[[nodiscard]] Result<AgentProfile> update(std::string_view id, ProfilePatch patch);
// Whether a profile was removed; an unknown id leaves the file untouched.
[[nodiscard]] Result<bool> remove(std::string_view id);
[[nodiscard]] Result<AgentProfile> set_published(std::string_view id, bool published);

// ---- helpers on a list the caller holds (no lock) ----

struct NameCollision {
  std::string warning;
  std::string suggestion;  // empty when every candidate is taken
};

// Whether another profile (not `excluded_id`) already bears this name, ignoring ASCII case, with a free
// name to suggest: "{name} ({qualifier})", else "{name} ({the clash's harness label})".
[[nodiscard]] std::optional<NameCollision> name_collision(std::string_view name,
                                                          std::span<const AgentProfile> profiles,
                                                          std::string_view qualifier,
                                                          std::string_view excluded_id);
[[nodiscard]] std::vector<std::string> unused_avatars(std::span<const AgentProfile> profiles);
// The first unused avatar; "avatar_01" when all are in use.
[[nodiscard]] std::string assign_avatar(std::span<const AgentProfile> profiles);
// Whether the profile `own_id` may take this avatar: a known id no other profile uses.
[[nodiscard]] bool reassign_allowed(std::string_view avatar_id, std::span<const AgentProfile> profiles,
                                    std::string_view own_id);

[[nodiscard]] Result<std::string> clean_name(std::string_view name);
[[nodiscard]] Result<std::string> clean_purpose(std::string_view purpose);
[[nodiscard]] Result<std::string> clean_prompt(std::string_view prompt);
[[nodiscard]] Result<std::string> clean_harness(std::string_view harness_id);
[[nodiscard]] Result<std::vector<WorkspaceScope>> clean_workspaces(
    const std::vector<WorkspaceScope>& workspaces);
[[nodiscard]] McpPolicy clean_mcp(const McpPolicy& policy);
// An absolute path, resolved on disk when it exists, else cleaned of "." (and refused with "..").
[[nodiscard]] Result<std::filesystem::path> normalize(std::string_view path);

// ---- identity and working directories ----

// "<agent-identity name=\"{name}\">\n{prompt}\n</agent-identity>\n\n", or empty without a prompt.
[[nodiscard]] std::string identity_block(const AgentProfile& profile);
[[nodiscard]] std::string compose_prompt(const AgentProfile& profile, std::string_view task_prompt);
// The published read-only profiles in store order, "ready" when their harness is among `ready_harness_ids`
// (compared exactly).
[[nodiscard]] std::vector<AgentIdentity> publish_payload(std::span<const AgentProfile> profiles,
                                                         std::span<const std::string> ready_harness_ids);
// The resolved directory a task of this profile runs in: the requested one if it lies inside a
// workspace, or the first workspace that still exists when nothing was requested.
[[nodiscard]] Result<std::string> resolve_cwd(const AgentProfile& profile, std::string_view requested);
// The working directory of a task without a profile: inside some profile's workspace when profiles
// exist, else inside a configured default workspace root.
[[nodiscard]] Result<std::string> constrain_worker_cwd(std::string_view preferred, std::string_view fallback);
// Both resolve to directories and `path` lies under `root` by whole components (or is it).
[[nodiscard]] bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace quillory::agent_profiles
