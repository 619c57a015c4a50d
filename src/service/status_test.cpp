/*
 * Checks the status snapshot from its small helpers up to the served route. The age, freshness and
 * cache conversions are called directly, with values on both sides of each limit. The snapshot
 * tests start from a state and options that together come out connected, then spoil one thing and
 * look at the rung, the icon and the JSON. The last test starts the service and tells from a
 * marker row whether a reply came from the cache or from a new probe.
 */
#include "service/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service_test_support.h"

namespace quillory::status {
namespace {

using namespace std::chrono_literals;

TEST(StatusAge, WholeSecondsAsHoursMinutesSeconds) {
  struct Case {
    std::chrono::nanoseconds age;
    std::string_view want;
  };
  // The values sit on both sides of the minute and the hour. The last two show that a fraction is
  // cut, not rounded, and that the sign is dropped.
  for (auto [age, want] :
       {Case{0s, "0s"}, Case{59s, "59s"}, Case{60s, "1m0s"}, Case{61s, "1m1s"}, Case{3599s, "59m59s"},
        Case{3600s, "1h0m0s"}, Case{3661s, "1h1m1s"}, Case{59s + 999ms, "59s"}, Case{-10s, "10s"}})
    EXPECT_EQ(age_text(age), want) << age.count();
}

TEST(StatusAge, OnlineUpToTheStalenessInclusive) {
  EXPECT_TRUE(heartbeat_fresh(45s, 45s));
  // Half a second over is enough, so the comparison must not round to whole seconds first.
  EXPECT_FALSE(heartbeat_fresh(45s + 500ms, 45s));
  EXPECT_TRUE(heartbeat_fresh(-10s, 45s));
}

// Passes every rung that depends on the state: both tokens, a runtime id and a heartbeat well
// inside 45 s. It sets no expiry, so the access token does not lapse.
config::State signed_in_state() {
  config::State s;
  s.base_url = "http://127.0.0.1:1";
  s.access_token = "access";
  s.refresh_token = "refresh";
  s.runtime_id = "rt-1";
  s.worker_heartbeat_at = datetime::now() - 5s;
  return s;
}

// The probe succeeds without a network, and the cached list keeps `build` from looking for agents
// on this machine.
Options reachable() {
  Options o;
  o.use_cached_agents = true;
  o.cloud_probe = [](const config::State&) { return std::expected<void, std::string>(); };
  return o;
}

// The fixture is needed even where no service runs: after a successful probe `build` loads the
// saved state again, and that must be the private one. The ladder cases save nothing, so the
// reload turns up no tokens and the flags of the state under test stand.
class StatusBuild : public service_test::ServiceTest {};

TEST_F(StatusBuild, RecoveryLadder) {
  struct Case {
    std::string name;
    std::function<void(config::State&, Options&)> change;
    std::string line, action;
    IconState icon;
  };
  // Each row spoils the connected baseline in one respect, except the last, which stays just
  // inside the limits. Times lie a second from their limit, such as 29 s and 31 s around the 30 s
  // expiry margin, so a case must be built within that second. At 29 s the probe does succeed, and
  // the line is still "Cloud unreachable" because the token no longer signs in.
  const std::vector<Case> cases{
      {"no tokens", [](config::State& s, Options&) { s.access_token = s.refresh_token = ""; },
       "Sign in needed", "sign_in", IconState::Attention},
      {"refresh token only",
       [](config::State& s, Options& o) {
         // The refresh token is left, so this must not fall back to "Sign in needed".
         s.access_token = "";
         o.cloud_probe = {};
       },
       "Cloud unreachable", "retry", IconState::Attention},
      {"no probe", [](config::State&, Options& o) { o.cloud_probe = {}; }, "Cloud unreachable", "retry",
       IconState::Attention},
      {"probe fails",
       [](config::State&, Options& o) {
         o.cloud_probe = [](const config::State&) {
           return std::expected<void, std::string>(std::unexpected("x"));
         };
       },
       "Cloud unreachable", "retry", IconState::Attention},
      {"expires in 29 s", [](config::State& s, Options&) { s.expires_at = datetime::now() + 29s; },
       "Cloud unreachable", "retry", IconState::Attention},
      {"not paired", [](config::State& s, Options&) { s.runtime_id = ""; }, "Register this machine",
       "register", IconState::Attention},
      {"heartbeat 46 s old",
       [](config::State& s, Options&) { s.worker_heartbeat_at = datetime::now() - 46s; }, "Worker stopped",
       "start_worker", IconState::Paused},
      {"no heartbeat", [](config::State& s, Options&) { s.worker_heartbeat_at.reset(); }, "Worker stopped",
       "start_worker", IconState::Paused},
      {"working", [](config::State& s, Options&) { s.task_active = true; }, "Connected \u00b7 working", "",
       IconState::Working},
      {"expires in 31 s, staleness 0.5 s is 45 s",
       [](config::State& s, Options& o) {
         s.expires_at = datetime::now() + 31s;
         // A heartbeat 44 s old is online only if the 500 ms below is replaced by 45 s; taken
         // literally it would give "Worker stopped".
         s.worker_heartbeat_at = datetime::now() - 44s;
         o.heartbeat_stale = 500ms;
       },
       "Connected \u00b7 worker online", "", IconState::Idle},
  };
  for (const auto& c : cases) {
    // State and options are made anew for each case, so one change cannot leak into the next.
    config::State state = signed_in_state();
    Options options = reachable();
    c.change(state, options);
    const Snapshot s = build(state, options);
    EXPECT_EQ(s.status_line, c.line) << c.name;
    EXPECT_EQ(s.recovery_action, c.action) << c.name;
    EXPECT_EQ(s.icon, c.icon) << c.name;
    // Ties the two outputs together: connected exactly when there is nothing to recover, and in
    // the JSON both recovery keys come and go with the action.
    EXPECT_EQ(s.connected, c.action.empty()) << c.name;
    const auto json = to_json(s);
    EXPECT_EQ(json.contains("recovery_action"), !c.action.empty()) << c.name;
    EXPECT_EQ(json.contains("recovery_label"), !c.action.empty()) << c.name;
  }
}

// Relies on the ordered type: a plain `nlohmann::json` would hand the keys back sorted and hide a
// wrong order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(StatusBuild, SnapshotJsonKeepsTheFixedKeyOrderAndTheSnapshotTime) {
  config::State state = signed_in_state();
  // An unset choice must be reported as true.
  state.open_at_login.reset();
  Options options = reachable();
  // The fixed clock is 2 min 5.25 s after the heartbeat set below, hence "2m5s". Freshness goes by
  // the real clock, by which that heartbeat is long stale, so the worker counts as stopped and the
  // recovery keys appear.
  options.clock = [] { return *datetime::parse_rfc3339("2025-01-02T03:04:05.250Z"); };
  state.worker_heartbeat_at = *datetime::parse_rfc3339("2025-01-02T03:02:00Z");
  const auto json = to_json(build(state, options));
  EXPECT_EQ(json["probed_at"], "2025-01-02T03:04:05.250Z");
  EXPECT_EQ(json["worker_heartbeat_age"], "2m5s");
  EXPECT_EQ(json["open_at_login"], true);
  EXPECT_EQ(json["runtime_id"], "rt-1");
  // A stale heartbeat: every optional key is present.
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{
                               "base_url", "signed_in", "access_expired", "cloud_reachable", "runtime_paired",
                               "worker_online", "connected", "status_line", "recovery_action",
                               "recovery_label", "icon", "discovery_enabled", "open_at_login", "task_active",
                               "runtime_id", "agents", "worker_heartbeat_age", "probed_at"}));
  // The wire form is what clients read: the order survives it.
  EXPECT_EQ(json.dump().find("{\"base_url\":"), 0u);

  // A default snapshot has four keys fewer, 14 instead of 18. `signed_in` is not among those
  // missing, because false is a known answer.
  Snapshot bare;
  EXPECT_EQ(
      keys_of(to_json(bare)),
      (std::vector<std::string>{"base_url", "signed_in", "access_expired", "cloud_reachable",
                                "runtime_paired", "worker_online", "connected", "status_line", "icon",
                                "discovery_enabled", "open_at_login", "task_active", "agents", "probed_at"}));
}

// Availability and kind are empty by default, which is what makes `agent_from_cache` fill them in
// from status and id.
config::AgentCacheEntry row(std::string id, std::string status, std::string availability = "",
                            std::string acp_kind = "") {
  config::AgentCacheEntry e;
  e.id = id;
  e.name = id;
  e.status = std::move(status);
  e.availability = std::move(availability);
  e.acp_kind = std::move(acp_kind);
  return e;
}

TEST(StatusCache, CachedRowsBecomeAgents) {
  // Neither the id nor the status has a fallback of its own, so this row shows the plain defaults.
  config::AgentCacheEntry busy = row("mine", "busy");
  auto agent = agent_from_cache(busy);
  EXPECT_EQ(agent.status, discover::Status::busy);
  EXPECT_FALSE(agent.ready);
  EXPECT_EQ(agent.availability, adapter_install::Availability::not_installed);
  EXPECT_EQ(agent.acp_kind, adapter_install::AcpKind::native);
  EXPECT_FALSE(agent.supports_session_mcp);
  EXPECT_EQ(agent.source, "cache");

  // Only id and status are given; availability, kind and package must all be derived.
  config::AgentCacheEntry codex = row("codex", "ready");
  agent = agent_from_cache(codex);
  EXPECT_TRUE(agent.ready);
  EXPECT_EQ(agent.availability, adapter_install::Availability::available);
  EXPECT_EQ(agent.acp_kind, adapter_install::AcpKind::adapter);
  EXPECT_EQ(agent.adapter_npm_package, "@agentclientprotocol/codex-acp");
  EXPECT_TRUE(agent.supports_session_mcp);

  // The capital letter makes the status unknown, while the stored availability and kind are taken
  // as they are, although the id alone would give native.
  config::AgentCacheEntry odd = row("x", "Ready", "partial", "adapter");
  agent = agent_from_cache(odd);
  EXPECT_EQ(agent.status, discover::Status::not_ready);
  EXPECT_EQ(agent.availability, adapter_install::Availability::partial);
  EXPECT_EQ(agent.acp_kind, adapter_install::AcpKind::adapter);

  config::State state;
  // The derived values are written back: the row had no availability or kind, the new one has
  // "available" and "adapter".
  cache_agents(state, {agent_from_cache(codex)}, datetime::Time{});
  ASSERT_EQ(state.agents_cache.size(), 1u);
  EXPECT_EQ(state.agents_cache[0].status, "ready");
  EXPECT_EQ(state.agents_cache[0].availability, "available");
  EXPECT_EQ(state.agents_cache[0].acp_kind, "adapter");
  ASSERT_TRUE(state.agents_cache_at);
  EXPECT_LT(datetime::now() - *state.agents_cache_at, 5s);  // the epoch stands for now
}

TEST(StatusCache, FreshForAtMost44WholeSeconds) {
  const auto now = datetime::now();
  config::State state;
  state.agents_cache = {row("a", "ready")};
  struct Case {
    std::chrono::milliseconds age;
    bool fresh;
  };
  // 44900 ms counts as 44 whole seconds and 45000 ms as 45. Both use the same `now`, so the edge
  // can be tested exactly.
  for (auto [age, fresh] : {Case{0ms, true}, Case{44900ms, true}, Case{45000ms, false}, Case{3600s, false}}) {
    state.agents_cache_at = now - age;
    EXPECT_EQ(cache_is_fresh(state, now), fresh) << age.count();
  }
  state.agents_cache_at.reset();
  EXPECT_FALSE(cache_is_fresh(state, now));
  state.agents_cache_at = now;
  // Even with a time of just now, an empty list is not fresh.
  state.agents_cache.clear();
  EXPECT_FALSE(cache_is_fresh(state, now));
}

// GET /status serves the cached agents while they are at most 44 whole seconds old, then probes again.
TEST_F(StatusBuild, StatusRouteReprobesOnlyAStaleCache) {
  // Keeps the new probe from depending on what is installed here.
  ipc::Hooks hooks = service_test::hooks_finding_nothing(home_);
  serve(hooks);
  struct Case {
    std::chrono::milliseconds age;
    bool reprobed;
  };
  // The exact edge is cache_is_fresh's (below); a state write takes a while, so the route gets margin.
  for (auto [age, reprobed] : {Case{44000ms, false}, Case{45000ms, true}}) {
    const auto cached_at = datetime::now() - age;
    ASSERT_TRUE(config::update([&](config::State& s) {
      s.discovery_enabled = true;
      // No probe reports an agent of this name, so finding it in a reply proves the cache was
      // served.
      s.agents_cache = {row("marker", "ready")};
      s.agents_cache_at = cached_at;
    }));
    auto res = client().Get("/status");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto agents = nlohmann::json::parse(res->body)["agents"];
    // Read after the reply, so a new list must already be saved by the time the client has its
    // answer.
    auto state = config::load();
    ASSERT_TRUE(state);
    if (reprobed) {
      // Nothing is installed, yet four agents come back: those not found are listed too. The saved
      // list must have been replaced as well, with a later time.
      ASSERT_EQ(agents.size(), 4u);
      EXPECT_EQ(agents[0]["id"], "grok_build");
      EXPECT_EQ(state->agents_cache.size(), 4u);
      EXPECT_GT(*state->agents_cache_at, cached_at);
    } else {
      ASSERT_EQ(agents.size(), 1u);
      EXPECT_EQ(agents[0]["id"], "marker");
      EXPECT_EQ(agents[0]["source"], "cache");
      // The unchanged time shows that serving from the cache does not renew it; otherwise frequent
      // requests could keep an old list alive.
      EXPECT_EQ(state->agents_cache_at, cached_at);
    }
  }
}

}  // namespace
}  // namespace quillory::status
