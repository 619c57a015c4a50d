/*
 * Checks the wording, the JSON shape and the live commands behind the window's status header and
 * Agents pane. The first tests build snapshots and agents by hand and run tables of cases through
 * the pure helpers. The AgentsViewTest cases use the commands fixture, with hooks that find no
 * agent software, to follow a call from the stored state to the finished view, including a state
 * that cannot be read and a locked keyring.
 */
#include "desktop/commands/commands_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/platform_words.h"
#include "desktop/commands/commands_test_support.h"

namespace quillory::commands {
namespace {

namespace fs = std::filesystem;

// Returns the keys in the order they were inserted, so a test can compare order as well as
// presence.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The common starting point: signed in, reachable and paired. The tests then change what they are
// about, which leaves worker_online to decide the last fallback sentence.
status::Snapshot signed_in_paired() {
  status::Snapshot s;
  s.base_url = "https://cloud.example";
  s.signed_in = true;
  s.cloud_reachable = true;
  s.runtime_paired = true;
  return s;
}

TEST(StatusView, RecoveryActionDecidesLabelAndExplanationBeforeTheFlags) {
  struct Case {
    std::string action;
    bool task_active, connected, worker_online;
    std::string_view label, explanation;
  };
  // The "sign_in" row sets all three flags to show that the action still wins. "reboot" is
  // unknown, so its label is "Fix" while its sentence comes from task_active. The last two rows
  // differ in worker_online alone: offline gives the automatic start, online gives the hint to
  // open Diagnostics.
  const Case cases[] = {
      {"sign_in", true, true, true, "Sign in to Quillory",
       platform_words::adapt_fixed("Sign in so Quillory can send document work to this Mac.")},
      {"retry", false, false, false, "Try again",
       "Quillory did not answer. Check your network, then try again."},
      {"register", false, false, false, platform_words::adapt_fixed("Connect this Mac"),
       platform_words::adapt_fixed(
           "This Mac is signed in but not paired yet. Connecting it lets Quillory route work here.")},
      {"start_worker", false, false, false, "Start local agent",
       "Quillory starts the local agent automatically while Desktop is open."},
      {"reboot", true, false, false, "Fix",
       "An agent is running a document task. Progress appears in Quillory."},
      {"", false, true, true, "",
       platform_words::adapt_fixed("Send to AI in Quillory will run on this Mac.")},
      {"", false, false, false, "", "Quillory starts the local agent automatically while Desktop is open."},
      {"", false, false, true, "", "Open Diagnostics to see which part needs attention."},
  };
  for (const auto& c : cases) {
    status::Snapshot s = signed_in_paired();
    s.recovery_action = c.action;
    // A label that no row expects: the view's label must come from the action, not from the
    // snapshot.
    s.recovery_label = "the snapshot's own label";
    s.task_active = c.task_active;
    s.connected = c.connected;
    s.worker_online = c.worker_online;
    const StatusView view = status_view(s, "headline", config::State{}, "0.1.18");
    EXPECT_EQ(view.recovery_action, c.action);
    EXPECT_EQ(view.recovery_label, c.label) << c.action;
    EXPECT_EQ(view.explanation, c.explanation) << c.action;
  }
}

TEST(StatusView, KeysComeInOrderAndEmptyOptionalOnesAreLeftOut) {
  status::Snapshot s = signed_in_paired();
  // This address has a user part, a port and a path, so account_host has something to strip while
  // the embedded snapshot keeps the text whole.
  s.base_url = "https://u:p@host:8443/x";
  s.icon = status::IconState::Working;
  s.recovery_action = "sign_in";
  s.worker_heartbeat_age = "1m5s";
  config::State state;
  state.pending_update.emplace();
  state.pending_update->version = "0.1.2";
  auto reply =
      to_json(status_view(s, platform_words::adapt_fixed("Connect this Mac to Quillory"), state, "0.1.18"));
  EXPECT_EQ(keys_of(reply),
            (std::vector<std::string>{"snapshot", "headline", "explanation", "tone", "recovery_action",
                                      "recovery_label", "account_host", "machine", "default_agent",
                                      "last_contact", "app_version", "pending_update"}));
  EXPECT_EQ(reply["snapshot"]["base_url"], "https://u:p@host:8443/x");
  EXPECT_EQ(reply["headline"], platform_words::adapt_fixed("Connect this Mac to Quillory"));
  EXPECT_EQ(reply["tone"], "working");
  EXPECT_EQ(reply["account_host"], "host");
  // The host name differs from computer to computer, so the expected value is asked for in the
  // same way.
  EXPECT_EQ(reply["machine"], machine_label());
  EXPECT_EQ(reply["default_agent"], "None ready");
  EXPECT_EQ(reply["last_contact"], "1m5s");
  EXPECT_EQ(reply["app_version"], "0.1.18");
  // An update older than the running version is still what the state records.
  EXPECT_EQ(reply["pending_update"], "0.1.2");

  // Clearing both fields shows the two treatments of empty text: the recovery keys disappear,
  // while last_contact stays as an empty string.
  s.recovery_action.clear();
  s.worker_heartbeat_age.clear();
  reply = to_json(status_view(s, "Ready for Send to AI", config::State{}, "0.1.18"));
  EXPECT_FALSE(reply.contains("recovery_action"));
  EXPECT_FALSE(reply.contains("recovery_label"));
  EXPECT_FALSE(reply.contains("pending_update"));
  EXPECT_EQ(reply["last_contact"], "");
  // Searches the whole reply, the embedded snapshot included, so a field written as null in either
  // part would fail.
  EXPECT_EQ(reply.dump().find("null"), std::string::npos);
}

// Covers the four icon states that tone_for names; its final fallback is not reached from here.
TEST(StatusView, ToneFollowsTheIcon) {
  EXPECT_EQ(tone_for(status::IconState::Idle), "ready");
  EXPECT_EQ(tone_for(status::IconState::Working), "working");
  EXPECT_EQ(tone_for(status::IconState::Attention), "attention");
  EXPECT_EQ(tone_for(status::IconState::Paused), "paused");
}

// Keeps status in step with ready, so the agent does not contradict itself. Enabled is the default
// because few cases need it off.
discover::Agent agent(std::string id, std::string name, bool ready, bool enabled = true) {
  discover::Agent a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.ready = ready;
  a.enabled = enabled;
  a.status = ready ? discover::Status::ready : discover::Status::not_ready;
  return a;
}

TEST(DefaultAgentName, PrefersTheBuiltInOrderAndSkipsWhatCannotWork) {
  struct Case {
    std::vector<discover::Agent> agents;
    std::string_view want;
  };
  // In turn: the built-in order beats the list order, a disabled agent is passed over although it
  // is ready, an empty name falls back to the id, a ready agent outside the built-in ids does not
  // count, and an empty list gives "None ready".
  const Case cases[] = {
      {{agent("codex", "Codex", true), agent("grok_build", "Grok Build", true)}, "Grok Build"},
      {{agent("grok_build", "Grok Build", true, false), agent("codex", "Codex", true)}, "Codex"},
      {{agent("claude_code", "", true)}, "claude_code"},
      {{agent("my_agent", "Mine", true), agent("codex", "Codex", false)}, "None ready"},
      {{}, "None ready"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_agent_name(c.agents), c.want);
}

TEST(HostOf, GivesTheHostOfAnAbsoluteUrlAndAnythingElseWhole) {
  struct Case {
    std::string_view url, want;
  };
  // The IPv6 host keeps its brackets and loses its port. The rows from "cloud.example/x" on have
  // no scheme, no host or no URL form at all, and come back exactly as given.
  for (auto [url, want] :
       {Case{"https://u:p@host:8443/x", "host"}, Case{"https://cloud.example", "cloud.example"},
        Case{"http://[::1]:9/a?b#c", "[::1]"}, Case{"cloud.example/x", "cloud.example/x"},
        Case{"file:///etc/hosts", "file:///etc/hosts"}, Case{"", ""}, Case{"not a url", "not a url"}})
    EXPECT_EQ(host_of(url), want) << url;
}

// These tests ask for the toolchain status or go through the stored state, so they run in the
// commands fixture rather than as plain tests.
class AgentsViewTest : public commands_test::CommandsTest {};

TEST_F(AgentsViewTest, OffersFixesForAgentsThatAreNotReady) {
  discover::Agent codex = agent("codex", "Codex", false);
  // Availability is set apart from ready: it gives the reason the agent cannot work, here a
  // missing command-line program.
  codex.availability = adapter_install::Availability::cli_missing;
  const AgentsView view = agents_view({agent("grok_build", "Grok Build", true), codex});
  // Asserted first because the loop below would pass without checking anything on an empty list.
  ASSERT_FALSE(view.actions.empty());
  for (const auto& action : view.actions) EXPECT_EQ(action.agent_id, "codex") << action.id;
  const auto reply = to_json(view);
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"agents", "actions", "toolchain"}));
  EXPECT_EQ(reply["agents"].size(), 2u);
  EXPECT_EQ(reply["agents"][1]["id"], "codex");
  // Just the presence of the key is checked, not its value.
  EXPECT_TRUE(reply["toolchain"].contains("can_install_adapters"));

  // With no agents both lists must be empty arrays, so a reader can loop over them without a
  // special case.
  const auto none = to_json(agents_view({}));
  EXPECT_EQ(none["agents"], nlohmann::ordered_json::array());
  EXPECT_EQ(none["actions"], nlohmann::ordered_json::array());
}

TEST_F(AgentsViewTest, CommandsProbeThroughTheHooks) {
  const auto hooks = hooks_finding_nothing();
  // Runs before ui_status and leaves four agents in the cache, though the hooks found none of them
  // installed. The order is fixed as well: grok_build comes first.
  const AgentsView agents = ui_agents(hooks);
  ASSERT_EQ(agents.agents.size(), 4u);
  EXPECT_EQ(agents.agents[0].id, "grok_build");
  EXPECT_FALSE(agents.actions.empty());
  EXPECT_EQ(config::load()->agents_cache.size(), 4u);

  // Signed out: the view asks for a sign-in, whatever the agents say.
  const StatusView view = ui_status(hooks);
  EXPECT_EQ(view.recovery_action, "sign_in");
  EXPECT_EQ(view.recovery_label, "Sign in to Quillory");
  EXPECT_EQ(view.headline, platform_words::adapt_fixed("Connect this Mac to Quillory"));
  EXPECT_EQ(view.app_version, "0.1.18");
  EXPECT_EQ(view.default_agent, "None ready");
  EXPECT_EQ(view.machine, machine_label());
  // Nothing has stored an address, so the host expected is that of the built-in one.
  EXPECT_EQ(view.account_host, host_of(config::default_base_url()));
  EXPECT_EQ(view.pending_update, "");
}

TEST_F(AgentsViewTest, AnUnreadableStateStillGivesAView) {
  fs::create_directories(state_);
  // Text that does not parse makes the two commands part ways: ui_status goes on with default
  // values, while ui_agents turns the failed refresh into empty lists.
  std::ofstream(state_ / "state.json") << "{not json";
  const auto hooks = hooks_finding_nothing();
  const StatusView view = ui_status(hooks);
  EXPECT_EQ(view.snapshot.base_url, config::default_base_url());
  EXPECT_EQ(view.pending_update, "");
  const AgentsView agents = ui_agents(hooks);
  EXPECT_TRUE(agents.agents.empty());
  EXPECT_TRUE(agents.actions.empty());
}

// The window of a signed-in machine whose keyring is locked says so with the command that unlocks it, as
// `status` does, and keeps what the state file holds (the pending update): it never shows the sign-in of
// an empty state.
TEST_F(AgentsViewTest, ALockedKeyringIsShownWithItsUnlockCommand) {
  // Stores a machine that is signed in, paired and has an update waiting, so that a view built
  // from an empty state would differ in several places.
  edit_state([](config::State& s) {
    s.refresh_token = "r";
    s.runtime_id = "rt-1";
    s.pending_update = updater::PendingUpdate{};
    s.pending_update->version = "0.2.0";
    s.pending_update->url = "https://example.invalid/u";
  });
  auto keyring = std::make_shared<service_test::KeyringThatOpens>();
  // The token is put into the inner store directly, and the keyring is then handed to TOKEN_STORE,
  // which must happen before ui_status asks for the snapshot.
  ASSERT_TRUE(keyring->inner.set(secret::REFRESH_TOKEN_KEY, "r"));
  secret::TOKEN_STORE.put(keyring);

  const StatusView view = ui_status(hooks_finding_nothing());
  EXPECT_EQ(view.headline, "Keyring locked");
  // The headline repeats the snapshot's status line and the explanation its recovery label,
  // because explanation_for returns that label before it looks at anything else. The label carries
  // the command, so "unlock-it" has to appear in it.
  EXPECT_EQ(view.headline, view.snapshot.status_line);
  EXPECT_EQ(view.recovery_action, status::UNLOCK_KEYRING);
  EXPECT_EQ(view.explanation, view.snapshot.recovery_label);
  EXPECT_NE(view.explanation.find("unlock-it"), std::string::npos) << view.explanation;
  EXPECT_EQ(view.tone, "attention");
  // Comes from the state file alone, which is read without the keyring.
  EXPECT_EQ(view.pending_update, "0.2.0");
  EXPECT_TRUE(view.snapshot.runtime_paired);
}

}  // namespace
}  // namespace quillory::commands
