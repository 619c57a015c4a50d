// The status snapshot, its recovery ladder and the agent cache.
#include "service/status.h"

#include <fmt/core.h>

#include <cstdlib>

#include "discovery/adapter_install.h"

namespace quillory::status {
namespace {

using namespace std::chrono_literals;

// At most one flag is set, and both stay false without an access token, which is also how a state
// that holds only a refresh token looks.
struct TokenFlags {
  bool signed_in = false;
  bool access_expired = false;
};

// An access token counts as expired from 30 s before its expiry on.
TokenFlags token_flags(const config::State& state, datetime::Time now) {
  if (state.access_token.empty()) return {};
  // A token without a stored expiry counts as signed in however old it is.
  if (!state.expires_at) return {true, false};
  // With 29 s left the token is already expired, with 31 s left it still signs in. The margin
  // keeps a token about to lapse from being reported as a working sign-in.
  const bool expired = now > *state.expires_at - 30s;
  return {!expired, expired};
}

// The views point at string literals, so a rung may outlive the call that made it. An empty action
// and label mean there is nothing to recover.
struct Rung {
  std::string_view line, action, label;
  IconState icon;
};

// The first check that fails decides, so the order is the order in which a user must put things
// right. It reads flags that `build` has to settle first, the cloud probe's included. `tokens` is
// separate from `signed_in`: a refresh token alone passes the first rung and stops at the second,
// as does an expired access token even when the cloud answers.
Rung ladder(const Snapshot& s, bool tokens) {
  if (!tokens) return {"Sign in needed", "sign_in", "Sign in", IconState::Attention};
  if (!(s.signed_in && s.cloud_reachable))
    return {"Cloud unreachable", "retry", "Retry", IconState::Attention};
  if (!s.runtime_paired)
    return {"Register this machine", "register", "Register this machine", IconState::Attention};
  if (!s.worker_online) return {"Worker stopped", "start_worker", "Start worker", IconState::Paused};
  if (s.task_active) return {"Connected \u00b7 working", "", "", IconState::Working};
  return {"Connected \u00b7 worker online", "", "", IconState::Idle};
}

// The match is exact and case-sensitive: "Ready", an empty text or an unknown word all become
// not_ready.
discover::Status status_from(std::string_view text) {
  if (text == "ready") return discover::Status::ready;
  if (text == "partial") return discover::Status::partial;
  if (text == "busy") return discover::Status::busy;
  return discover::Status::not_ready;
}

}  // namespace

std::string_view name(IconState icon) {
  switch (icon) {
    case IconState::Idle:
      return "idle";
    case IconState::Working:
      return "working";
    case IconState::Attention:
      return "attention";
    case IconState::Paused:
      return "paused";
  }
  // Reached only by a value that is none of the enumerators.
  return "idle";
}

std::string age_text(std::chrono::nanoseconds age) {
  // The cast drops the fraction before the sign goes, so 59.999 s gives 59 and -10 s gives 10.
  // Then 3661 s splits into 3661 / 3600 = 1 h, 61 % 60 = 1 m and 3661 % 60 = 1 s.
  const long long s = std::llabs(std::chrono::duration_cast<std::chrono::seconds>(age).count());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s / 60) % 60, s % 60);
}

bool heartbeat_fresh(std::chrono::nanoseconds age, std::chrono::nanoseconds stale) {
  // Compared in nanoseconds, not in the whole seconds `age_text` prints: at 45.5 s a heartbeat
  // reads "45s" and is yet stale against a limit of 45 s.
  return age <= stale;
}

nlohmann::ordered_json to_json(const Snapshot& s) {
  // The object keeps insertion order, so the order of these assignments is the order on the wire,
  // and a new key belongs where clients should meet it.
  nlohmann::ordered_json out;
  out["base_url"] = s.base_url;
  // An unknown sign-in is written as null rather than left out, so the key is present either way
  // and false keeps meaning "signed out".
  out["signed_in"] = s.sign_in_known ? nlohmann::ordered_json(s.signed_in) : nlohmann::ordered_json(nullptr);
  out["access_expired"] = s.access_expired;
  out["cloud_reachable"] = s.cloud_reachable;
  out["runtime_paired"] = s.runtime_paired;
  out["worker_online"] = s.worker_online;
  out["connected"] = s.connected;
  out["status_line"] = s.status_line;
  if (!s.recovery_action.empty()) out["recovery_action"] = s.recovery_action;
  if (!s.recovery_label.empty()) out["recovery_label"] = s.recovery_label;
  out["icon"] = std::string(name(s.icon));
  out["discovery_enabled"] = s.discovery_enabled;
  out["open_at_login"] = s.open_at_login;
  out["task_active"] = s.task_active;
  if (!s.runtime_id.empty()) out["runtime_id"] = s.runtime_id;
  out["agents"] = discover::to_json(s.agents);
  if (!s.worker_heartbeat_age.empty()) out["worker_heartbeat_age"] = s.worker_heartbeat_age;
  out["probed_at"] = datetime::format_rfc3339(s.probed_at, datetime::Fraction::Auto, datetime::Offset::Z);
  return out;
}

discover::Agent agent_from_cache(const config::AgentCacheEntry& entry) {
  discover::Agent agent;
  agent.id = entry.id;
  agent.name = entry.name;
  agent.command = entry.command;
  agent.path = entry.path;
  agent.detail = entry.detail;
  agent.underlying_cli_path = entry.underlying_cli_path;
  agent.enabled = entry.enabled;
  agent.status = status_from(entry.status);
  agent.ready = entry.status == "ready";
  agent.availability = adapter_install::Availability::from(entry.availability);
  // A row without an availability gets one from its status, but only for "ready" and "partial"; a
  // busy row keeps what the empty text converts to.
  if (entry.availability.empty() && entry.status == "ready")
    agent.availability = adapter_install::Availability::available;
  if (entry.availability.empty() && entry.status == "partial")
    agent.availability = adapter_install::Availability::partial;
  // These two ids are the ones taken to run through an adapter when the row does not say. A stored
  // "native" or "adapter" wins over the id, and any other text falls back to it.
  const bool adapter_harness = entry.id == "codex" || entry.id == "claude_code";
  if (entry.acp_kind == "native")
    agent.acp_kind = adapter_install::AcpKind::native;
  else if (entry.acp_kind == "adapter")
    agent.acp_kind = adapter_install::AcpKind::adapter;
  else
    agent.acp_kind = adapter_harness ? adapter_install::AcpKind::adapter : adapter_install::AcpKind::native;
  if (!entry.adapter_npm_package.empty())
    agent.adapter_npm_package = entry.adapter_npm_package;
  else if (entry.id == "codex")
    agent.adapter_npm_package = "@agentclientprotocol/codex-acp";
  else if (entry.id == "claude_code")
    agent.adapter_npm_package = "@agentclientprotocol/claude-agent-acp";
  // The row has no field for this, so it is worked out from the id each time.
  agent.supports_session_mcp = adapter_harness || entry.id == "grok_build" || entry.id == "gemini_cli";
  agent.source = "cache";
  return agent;
}

// Drops `ready`, `supports_session_mcp` and `source`, which `agent_from_cache` sets again. The
// status is stored as text, so the names written here must be the ones `status_from` reads.
config::AgentCacheEntry cache_entry(const discover::Agent& agent) {
  config::AgentCacheEntry entry;
  entry.id = agent.id;
  entry.name = agent.name;
  entry.status = std::string(discover::name(agent.status));
  entry.detail = agent.detail;
  entry.path = agent.path;
  entry.command = agent.command;
  entry.enabled = agent.enabled;
  entry.availability = std::string(agent.availability.name());
  entry.acp_kind = std::string(adapter_install::name(agent.acp_kind));
  entry.underlying_cli_path = agent.underlying_cli_path;
  entry.adapter_npm_package = agent.adapter_npm_package;
  return entry;
}

bool cache_is_fresh(const config::State& state, datetime::Time now) {
  // The cast truncates, so 44.9 s still counts as 44 and is fresh, while 45 s is not. A time in
  // the future gives a negative age and passes too.
  return state.agents_cache_at && !state.agents_cache.empty() &&
         std::chrono::duration_cast<std::chrono::seconds>(now - *state.agents_cache_at).count() <= 44;
}

void cache_agents(config::State& state, const std::vector<discover::Agent>& agents, datetime::Time at) {
  state.agents_cache.clear();
  for (const auto& agent : agents) state.agents_cache.push_back(cache_entry(agent));
  // Truncation makes any time less than a second from the epoch zero, a default-constructed one
  // included. Stored as it is, such a time would make the new list stale at once.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  state.agents_cache_at = whole == 0 ? datetime::now() : at;
}

std::expected<void, std::string> cache_and_save_agents(const std::vector<discover::Agent>& agents,
                                                       datetime::Time at) {
  // The cache is no secret: the keyring is neither asked nor needed.
  auto saved = config::update_file_only([&](config::State& state) { cache_agents(state, agents, at); });
  if (!saved) return std::unexpected(saved.error().text());
  return {};
}

Snapshot build(const config::State& state, const Options& options) {
  const datetime::Time now = datetime::now();
  // `taken` only dates the snapshot and the heartbeat age it prints. Expiry and heartbeat
  // freshness are judged by the real clock, whatever `options.clock` returns.
  const datetime::Time taken = options.clock ? options.clock() : now;
  const auto stale = options.heartbeat_stale < 1s ? std::chrono::nanoseconds(45s) : options.heartbeat_stale;
  const bool tokens = !state.access_token.empty() || !state.refresh_token.empty();

  Snapshot s;
  const TokenFlags flags = token_flags(state, now);
  s.signed_in = flags.signed_in;
  s.access_expired = flags.access_expired;
  s.runtime_paired = !state.runtime_id.empty();
  s.worker_online = state.worker_heartbeat_at && heartbeat_fresh(now - *state.worker_heartbeat_at, stale);
  s.base_url = state.base_url;
  s.discovery_enabled = state.discovery_enabled;
  s.open_at_login = state.open_at_login.value_or(true);
  s.task_active = state.task_active;
  s.runtime_id = state.runtime_id;
  s.probed_at = taken;
  if (state.worker_heartbeat_at) s.worker_heartbeat_age = age_text(taken - *state.worker_heartbeat_at);

  // Without tokens the cloud is not asked and stays unreachable, which does not show, since the
  // ladder stops at "Sign in needed" first.
  if (tokens && options.cloud_probe) {
    bool reached = false;
    try {
      // A probe that throws counts the same as one that returns an error.
      reached = options.cloud_probe(state).has_value();
    } catch (...) {
    }
    if (reached) {
      s.cloud_reachable = true;
      // The probe may have refreshed the sign-in.
      if (auto again = config::load()) {
        // Only the sign-in flags come from the reloaded state; the other fields still describe the
        // state passed in. If the reload fails or holds no token, the earlier flags stand.
        if (!again->access_token.empty()) {
          // The clock is read again because the probe may have taken a while.
          const TokenFlags fresh = token_flags(*again, datetime::now());
          s.signed_in = fresh.signed_in;
          s.access_expired = fresh.access_expired;
        } else if (!again->refresh_token.empty()) {
          s.signed_in = false;
          s.access_expired = false;
        }
      }
    }
  }

  if (options.use_cached_agents) {
    for (const auto& entry : state.agents_cache) s.agents.push_back(agent_from_cache(entry));
  } else {
    discover::Options probe = options.discover_options;
    // What the caller set wins; the state's lists fill in only where the caller's are empty.
    if (probe.overrides.empty()) probe.overrides = state.agents_overrides;
    if (probe.user_agents.empty()) probe.user_agents = state.agents_user;
    // Turned on only if the caller chose neither way of probing, so an `entry_probe` of the
    // caller's own is not joined by this one.
    if (!probe.probe_acp && !probe.entry_probe) probe.probe_acp = true;
    s.agents = discover::probe_with(std::move(probe));
  }

  // This holds exactly when the ladder reaches its last two rungs, so a connected snapshot has no
  // recovery action and any other `build` result has one.
  s.connected = s.signed_in && s.cloud_reachable && s.runtime_paired && s.worker_online;
  const Rung rung = ladder(s, tokens);
  s.status_line = rung.line;
  s.recovery_action = rung.action;
  s.recovery_label = rung.label;
  s.icon = rung.icon;
  return s;
}

config::Result<Source> load_source() {
  // A report never raises the keyring's dialog: a locked keyring is a state it shows.
  auto state = config::load_without_asking();
  if (state) return Source{.state = std::move(*state), .unreadable = std::nullopt, .locked = std::nullopt};
  // Only a failing token store is worked around; any other error means the state itself could not
  // be loaded.
  if (state.error().kind != config::ConfigError::Kind::Secret) return std::unexpected(state.error());
  Source source;
  source.unreadable = std::move(state.error());
  source.locked = config::get_token_store()->obstacle();
  // Other obstacles are dropped, because a set `locked` makes `build_from` promise that unlocking
  // helps. `unreadable` still carries the failure.
  if (source.locked && source.locked->kind != secret::Obstacle::Kind::Locked) source.locked.reset();
  auto file = config::load_file_only();
  if (!file) return std::unexpected(file.error());
  source.state = std::move(*file);
  return source;
}

Snapshot build_locked(const config::State& state, const secret::Obstacle& locked, Options options) {
  // Only the file was read: no token to prove, and the stored worker stamp is as good as it is.
  options.cloud_probe = nullptr;
  // `build` goes first and its verdict is then overwritten: it derives the sign-in and the rung
  // from a state whose tokens could not be read. Pairing, worker and agents are kept from it.
  Snapshot s = build(state, options);
  s.signed_in = false;
  s.sign_in_known = false;
  s.access_expired = false;
  s.connected = false;
  s.status_line = KEYRING_LOCKED;
  s.recovery_action = UNLOCK_KEYRING;
  // A fix of "unlock-it" gives "Unlock the keyring (run: unlock-it)".
  s.recovery_label =
      locked.fix.empty() ? "Unlock the keyring" : fmt::format("Unlock the keyring (run: {})", locked.fix);
  s.icon = IconState::Attention;
  return s;
}

Snapshot build_from(const Source& source, const Options& options) {
  // `unreadable` plays no part in the choice; a caller that wants to report it must look at the
  // source itself.
  return source.locked ? build_locked(source.state, *source.locked, options) : build(source.state, options);
}

}  // namespace quillory::status
