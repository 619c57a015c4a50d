// The window's and the tray's snapshot, headline and diagnostics.
#include "service/product.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/platform_words.h"
#include "service/actions_test_support.h"

namespace quillory::actions {
namespace {

using namespace std::chrono_literals;

TEST(ProductHeadline, RecoveryStepFirstThenWhatTheRuntimeDoes) {
  struct Case {
    std::string_view name;
    std::function<void(status::Snapshot&)> change;
    std::string_view want;
  };
  const auto connected = [](status::Snapshot& s) {
    s.signed_in = s.cloud_reachable = s.runtime_paired = s.worker_online = s.connected = true;
  };
  const std::vector<Case> cases{
      {"sign in", [](status::Snapshot& s) { s.recovery_action = "sign_in"; },
       platform_words::adapt_fixed("Connect this Mac to Quillory")},
      {"register", [](status::Snapshot& s) { s.recovery_action = "register"; },
       platform_words::adapt_fixed("Connect this Mac to Quillory")},
      {"retry, though working",
       [](status::Snapshot& s) {
         s.recovery_action = "retry";
         s.task_active = true;
       },
       "Can't reach Quillory"},
      {"start worker", [](status::Snapshot& s) { s.recovery_action = "start_worker"; },
       "Connecting local agent"},
      {"connected and working",
       [&](status::Snapshot& s) {
         connected(s);
         s.task_active = true;
       },
       "Working on a document"},
      {"connected", connected, "Ready for Send to AI"},
      {"unknown action falls through",
       [&](status::Snapshot& s) {
         connected(s);
         s.recovery_action = "Retry";
       },
       "Ready for Send to AI"},
      {"paired, worker offline", [](status::Snapshot& s) { s.signed_in = s.runtime_paired = true; },
       "Connecting local agent"},
      {"paired, worker online, not connected",
       [](status::Snapshot& s) { s.signed_in = s.runtime_paired = s.worker_online = true; },
       "Agent connection needs attention"},
      {"nothing", [](status::Snapshot&) {}, "Agent connection needs attention"},
  };
  for (const auto& c : cases) {
    status::Snapshot s;
    c.change(s);
    EXPECT_EQ(product::headline(s), c.want) << c.name;
  }
}

TEST(SoftwareName, AdapterAndAcpSuffixesCut) {
  struct Case {
    std::string_view name, want;
  };
  for (auto [name, want] :
       {Case{"Codex (ACP)", "Codex"}, Case{" Claude Code (adapter) ", "Claude Code"}, Case{"(ACP)", "(ACP)"},
        Case{"  ", "the-id"}, Case{" (ACP)", "(ACP)"}, Case{"x  (ACP)", "x"},
        Case{"Grok (ACP) (adapter)", "Grok (ACP)"}, Case{"Gemini", "Gemini"}}) {
    discover::Agent agent;
    agent.id = "the-id";
    agent.name = std::string(name);
    EXPECT_EQ(software_name(agent), want) << name;
  }
}

TEST(SnapshotRefresh, ProbesAnEmptyListOrAStaleCacheWhileCheckingIsOn) {
  const auto now = datetime::now();
  struct Case {
    std::string_view name;
    bool discovery, cached;
    std::optional<std::chrono::seconds> age;
    bool probe;
  };
  for (const auto& c : {
           Case{"on, 44 s", true, true, 44s, false},
           Case{"on, 45 s", true, true, 45s, true},
           Case{"on, no time", true, true, std::nullopt, true},
           Case{"off, a day old", false, true, 86400s, false},
           Case{"off, no time", false, true, std::nullopt, false},
           Case{"off, empty cache", false, false, 1s, true},
           Case{"on, empty cache", true, false, 1s, true},
       }) {
    config::State state;
    state.discovery_enabled = c.discovery;
    if (c.cached) {
      config::AgentCacheEntry entry;
      entry.id = "a";
      entry.name = "A";
      entry.status = "ready";
      state.agents_cache = {entry};
    }
    if (c.age) state.agents_cache_at = now - *c.age - 999ms;  // fractions of a second do not count
    status::Options options;
    options.use_cached_agents = true;
    EXPECT_EQ(snapshot_needs_probe(state, status::build(state, options), now), c.probe) << c.name;
  }
}

class Product : public service_test::ActionsTest {};

TEST_F(Product, SnapshotServesTheCacheUntilItIsStale) {
  const auto hooks = hooks_with_ready({"Codex (ACP)"});
  // Empty cache: probed even with automatic checking off, and stored.
  auto snap = snapshot(hooks);
  EXPECT_EQ(probes(), 1);
  ASSERT_EQ(snap.agents.size(), 5u);
  EXPECT_EQ(stored().agents_cache.size(), 5u);

  // Automatic checking off: an old cache is served as it is.
  ASSERT_TRUE(config::update([](config::State& s) { s.agents_cache_at = datetime::now() - 3600s; }));
  snap = snapshot(hooks);
  EXPECT_EQ(probes(), 1);
  EXPECT_EQ(snap.agents[0].source, "cache");

  // On: 44 whole seconds are fresh, 45 are not.
  struct Case {
    std::chrono::milliseconds age;
    int probes_after;
  };
  for (auto [age, probes_after] : {Case{44000ms, 1}, Case{45000ms, 2}}) {
    const auto at = datetime::now() - age;
    ASSERT_TRUE(config::update([&](config::State& s) {
      s.discovery_enabled = true;
      s.agents_cache_at = at;
    }));
    (void)snapshot(hooks);
    EXPECT_EQ(probes(), probes_after) << age.count();
    if (probes_after == 2) {
      EXPECT_GT(*stored().agents_cache_at, at);
    }
  }
}

TEST_F(Product, UnreadableStateGivesTheSignedOutSnapshot) {
  break_state();
  const auto snap = snapshot(hooks_with_ready());
  EXPECT_FALSE(snap.signed_in);
  EXPECT_EQ(snap.recovery_action, "sign_in");
  EXPECT_EQ(product::headline(snap), platform_words::adapt_fixed("Connect this Mac to Quillory"));
  EXPECT_EQ(probes(), 0);  // the re-probe's load failed too
  EXPECT_TRUE(snap.agents.empty());
}

// A keyring locked after a reboot holds the sign-in: the snapshot is what the state file holds with
// "Keyring locked" and the unlock command, as `status` shows it, never the sign-in of an empty state. The
// cloud is not asked; the agent list is still kept, with the file's preferences.
TEST_F(Product, ALockedKeyringIsShownAsLockedNotAsAnEmptyState) {
  ASSERT_TRUE(config::update([](config::State& s) {
    s.refresh_token = "r";
    s.runtime_id = "rt-1";
    s.open_at_login = false;
  }));
  auto keyring = std::make_shared<service_test::KeyringThatOpens>();
  ASSERT_TRUE(keyring->inner.set(secret::REFRESH_TOKEN_KEY, "r"));
  secret::TOKEN_STORE.put(keyring);
  auto hooks = hooks_with_ready({"Codex (ACP)"});
  auto asked = std::make_shared<std::atomic<int>>(0);
  hooks.cloud_probe = [asked](const config::State&) {
    ++*asked;
    return ipc::HookResult();
  };

  const auto snap = snapshot(hooks);
  EXPECT_EQ(snap.status_line, "Keyring locked");
  EXPECT_EQ(snap.recovery_action, status::UNLOCK_KEYRING);
  EXPECT_THAT(snap.recovery_label, ::testing::HasSubstr("unlock-it"));
  EXPECT_EQ(product::headline(snap), snap.status_line);
  EXPECT_TRUE(snap.runtime_paired);
  EXPECT_FALSE(snap.open_at_login);
  EXPECT_EQ(*asked, 0);
  EXPECT_EQ(probes(), 1);
  EXPECT_EQ(snap.agents.size(), 5u);

  const auto d = diagnostics(hooks);
  EXPECT_EQ(d.rows[0], (DiagnosticRow{"Quillory account", "Keyring locked", "attention"}));
  keyring->locked = false;
  EXPECT_NE(snapshot(hooks).status_line, "Keyring locked");
  EXPECT_EQ(*asked, 1);
}

TEST_F(Product, DiagnosticsRowsAndTechnicalText) {
  auto hooks = hooks_with_ready({"Codex (ACP)", "  "});
  hooks.cloud_probe = [](const config::State&) { return ipc::HookResult(); };
  ASSERT_TRUE(config::update([](config::State& s) {
    s.access_token = "tok-SECRET-a";
    s.refresh_token = "tok-SECRET-r";
    s.runtime_id = "rt-1";
  }));

  auto d = diagnostics(hooks);
  using Row = DiagnosticRow;
  ASSERT_EQ(d.rows.size(), 6u);
  EXPECT_EQ(d.rows, (std::vector<Row>{
                        {"Quillory account", "Signed in", "ready"},
                        {"Quillory service", "Reachable", "ready"},
                        {platform_words::adapt_fixed("This Mac"), "Connected", "ready"},
                        {"Local agent service", "Stopped", "attention"},
                        {"Agent software", "Codex, user1", "ready"},
                        d.rows[5],
                    }));
  EXPECT_EQ(d.rows[5].label, "Node.js and npm");

  const auto technical = nlohmann::ordered_json::parse(d.technical);
  std::vector<std::string> keys;
  for (const auto& [key, value] : technical.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "doctor", "status"}));
  EXPECT_EQ(technical["app_version"], "0.1.18");
  EXPECT_EQ(technical["status"]["runtime_id"], "rt-1");
  EXPECT_TRUE(technical["doctor"].contains("toolchain"));
  EXPECT_THAT(d.technical, ::testing::StartsWith("{\n  \"app_version\""));
  EXPECT_THAT(d.technical, ::testing::Not(::testing::HasSubstr("tok-SECRET")));

  ASSERT_TRUE(config::update([](config::State& s) {
    s.access_token.clear();
    s.refresh_token.clear();
    s.agents_cache.clear();
    s.worker_heartbeat_at = datetime::now() - 61s;
  }));
  d = diagnostics(hooks_with_ready());
  ASSERT_EQ(d.rows.size(), 7u);
  EXPECT_EQ(d.rows[0], (Row{"Quillory account", "Not signed in", "attention"}));
  EXPECT_EQ(d.rows[4], (Row{"Agent software", "None ready", "attention"}));
  EXPECT_EQ(d.rows[6].label, "Last contact with Quillory");
  EXPECT_THAT(d.rows[6].value, ::testing::MatchesRegex("1m[0-9]s ago"));
  EXPECT_EQ(d.rows[6].tone, "neutral");
}

}  // namespace
}  // namespace quillory::actions
