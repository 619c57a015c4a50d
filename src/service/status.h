// How far this machine is from being a working agent runtime, and what the user should do next: the
// status snapshot the local service serves at GET /status and the window, the tray and the `status`
// command show. Building it reads the state and may probe the cloud and the harnesses; it writes nothing.
// Also the writers of the agent list cached in the state.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "discovery/discover.h"
#include "discovery/discover_probe.h"
#include "state/config.h"
#include "state/secret.h"

namespace quillory::status {

enum class IconState : std::uint8_t { Idle, Working, Attention, Paused };
[[nodiscard]] std::string_view name(IconState icon);  // "idle", "working", "attention", "paused"

struct Snapshot {
  std::string base_url;
  bool signed_in = false;
  bool sign_in_known = true;  // false while the token store cannot be read: signed_in is then null
  bool access_expired = false;
  bool cloud_reachable = false;
  bool runtime_paired = false;
  bool worker_online = false;
  bool connected = false;
  std::string status_line;
  std::string recovery_action;  // "", "sign_in", "retry", "register", "start_worker"
  std::string recovery_label;
  IconState icon = IconState::Idle;
  bool discovery_enabled = false;
  bool open_at_login = true;
  bool task_active = false;
  std::string runtime_id;
  std::vector<discover::Agent> agents;
  std::string worker_heartbeat_age;
  datetime::Time probed_at{};
};

// Keys in the fixed order clients read them in (base_url first, probed_at last), not the record's; the
// agents keep their own order. recovery_action, recovery_label, runtime_id and worker_heartbeat_age only
// when not empty.
[[nodiscard]] nlohmann::ordered_json to_json(const Snapshot& snapshot);

struct Options {
  discover::Options discover_options{};
  std::function<std::expected<void, std::string>(const config::State&)> cloud_probe{};
  std::chrono::nanoseconds heartbeat_stale = std::chrono::seconds(45);  // below 1 s: 45 s
  std::function<datetime::Time()> clock{};                              // the snapshot's time
  bool use_cached_agents = false;
};

// Never fails: a failed probe means "Cloud unreachable", a missing cache no agents.
[[nodiscard]] Snapshot build(const config::State& state, const Options& options);

// The state a snapshot is built from. When the token store alone cannot be read (over SSH, a keyring still
// locked after a reboot), what the state file holds: the rest is worth showing all the same, and
// `unreadable` is the store's failure. `locked` is the store's obstacle when that is a locked keyring.
struct Source {
  config::State state;
  std::optional<config::ConfigError> unreadable;
  std::optional<secret::Obstacle> locked;
};
[[nodiscard]] config::Result<Source> load_source();

// The snapshot of a state whose sign-in sits in a locked keyring: what `build` makes of the rest (the
// cloud not asked), the sign-in unknown, "Keyring locked" and, as its recovery, the command that unlocks it.
[[nodiscard]] Snapshot build_locked(const config::State& state, const secret::Obstacle& locked,
                                    Options options);
// The recovery action and the status line of that snapshot.
inline constexpr std::string_view UNLOCK_KEYRING = "unlock_keyring";
inline constexpr std::string_view KEYRING_LOCKED = "Keyring locked";
// What the source holds: `build_locked` for a locked keyring, else `build`.
[[nodiscard]] Snapshot build_from(const Source& source, const Options& options);

// "0s", "59s", "1m0s", "59m59s", "1h0m0s", "1h1m1s": whole seconds of the absolute difference.
[[nodiscard]] std::string age_text(std::chrono::nanoseconds age);
// Whether a heartbeat this old counts as a running worker (a heartbeat in the future does).
[[nodiscard]] bool heartbeat_fresh(std::chrono::nanoseconds age, std::chrono::nanoseconds stale);

// A cached row as an agent, and an agent as a cached row.
[[nodiscard]] discover::Agent agent_from_cache(const config::AgentCacheEntry& entry);
[[nodiscard]] config::AgentCacheEntry cache_entry(const discover::Agent& agent);
// Whether the cached agent list may be served as it is: it has a time, is not empty and is at most 44
// whole seconds old.
[[nodiscard]] bool cache_is_fresh(const config::State& state, datetime::Time now);
// Replaces the cached agent list and its time (the epoch stands for now).
void cache_agents(config::State& state, const std::vector<discover::Agent>& agents, datetime::Time at);
[[nodiscard]] std::expected<void, std::string> cache_and_save_agents(
    const std::vector<discover::Agent>& agents, datetime::Time at);

}  // namespace quillory::status
