// Whole runs under agent profiles (resolution, model and effort, workspace locks), and runs whose
// credentials or agent fail them part way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <thread>

#include "state/config.h"
#include "state/secret.h"
#include "worker/worker_resolve.h"
#include "worker/worker_run.h"
#include "worker/worker_test_support.h"

namespace quillory::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using testing_world::wait_until;

// Both suites of the document run on this fixture, since RunFaultTest is an alias of it. The mark
// files tell a test which harness program was started, whatever the run itself reported.
class ProfileRunTest : public testing_world::RunWorld {
 protected:
  void SetUp() override {
    RunWorld::SetUp();
    // Harness programs that leave a mark when started; the gemini one logs what it is sent.
    fs::remove(bin_ / "gemini");
    // `: >>` creates the mark without writing anything into it, and `exec` puts the fake agent in
    // the shell's place, so no shell is left between the run and its agent.
    script(bin_ / "gemini", ": >> " + (root_ / "gemini-ran").string() + "\nFAKE_AGENT_LOG=" +
                                (root_ / "gemini.log").string() + " exec " FAKE_AGENT " \"$@\"");
    script(bin_ / "grok", ": >> " + (root_ / "grok-ran").string() + "\nexec " FAKE_AGENT " \"$@\"");
  }

  // A gemini that never ran gives an empty log, so a check that some text is absent passes for it
  // too; pair such a check with one for text that must be there.
  std::string gemini_log() const {
    return fs::exists(root_ / "gemini.log") ? read_file(root_ / "gemini.log") : std::string();
  }

  // Claude Code as the harness: its CLI on PATH and an adapter in the app-private prefix that runs `body`.
  void install_claude(const std::string& body) const {
    // The CLI only has to be found; the turn talks to the adapter written next.
    script(bin_ / "claude", "exit 0");
    script(state_ / "adapters" / "node_modules" / ".bin" / "claude-agent-acp", body);
  }
};

// The four agent ids go through run_one one by one: an unknown profile, an unpublished one, one
// with a bad capability and one that runs. A refused profile must still complete its claim, as
// failed, or the task would stay claimed.
TEST_F(ProfileRunTest, ResolutionRefusesOrRunsAndProbesOnlyTheProfilesHarness) {
  auto unpublished = profile("pa", "My \"A\"");
  unpublished.cloud.published = false;
  auto spaced = profile("pr", "Reader");
  // Spaces around a capability are tolerated but its case is not: " read_only " runs, while
  // "Writer" below is refused as unknown.
  spaced.capability = " read_only ";
  auto capital = profile("pw", "Capital");
  capital.capability = "Writer";
  store_profiles({unpublished, spaced, capital});

  struct Case {
    std::string agent_id;
    std::optional<std::string> error;
  };
  for (const auto& c : std::vector<Case>{
           {"p9", "unknown agent profile \"p9\""},
           {"pa", "agent profile \"My \\\"A\\\"\" is not published; publish it before routing tasks to it"},
           {"pw", "agent profile \"Capital\" is not runnable: unknown capability (refusing to run)"},
           {" pr ", std::nullopt},
       }) {
    const auto task = claim("hello", {{"agent_id", c.agent_id}});
    std::string out;
    const auto error = run(inputs(task), &out);
    EXPECT_EQ(error, c.error) << c.agent_id;
    EXPECT_EQ(cloud_.task(task.task_id)->status, c.error ? "failed" : "completed") << c.agent_id;
    // Profiles are resolved before the start request, so a refusal shows no start at all but still
    // one complete.
    EXPECT_EQ(count(task.task_id, "start"), c.error ? 0u : 1u) << c.agent_id;
    EXPECT_EQ(count(task.task_id, "complete"), 1u) << c.agent_id;
    if (!c.error) {
      // The task asked for " pr "; run_one trims the id before it resolves and prints it.
      EXPECT_THAT(out, HasSubstr(" agent=pr\n"));
    }
  }
  // The run that completed leaves this mark, which shows that marks work and gives the missing
  // grok mark its meaning.
  EXPECT_TRUE(fs::exists(root_ / "gemini-ran"));
  EXPECT_FALSE(fs::exists(root_ / "grok-ran")) << "a harness other than the profile's was probed";
}

// A model that cannot be applied must fail the task rather than let the agent answer with some
// other model. The agent is started and initialized, but no session follows.
TEST_F(ProfileRunTest, AModelOnGeminiIsRefusedBeforeASessionIsOpened) {
  auto p = profile("pm", "Modelled");
  p.model.id = "m1";
  store_profiles({p});
  const auto task = claim("hello", {{"agent_id", "pm"}});
  EXPECT_EQ(run(inputs(task)), "harness has no model mechanism; cannot apply \"m1\"");
  EXPECT_EQ(cloud_.task(task.task_id)->status, "failed");
  // Proves that the agent ran and was logged; without it the next check would also pass on an
  // empty log.
  EXPECT_THAT(gemini_log(), HasSubstr("\"initialize\""));
  EXPECT_EQ(gemini_log().find("session/new"), std::string::npos);
}

// The documents differ, so the shared workspace root is what keeps the runs apart. Both tasks need
// a document kind: run_one takes workspace locks only for updates and creates made under a
// profile.
TEST_F(ProfileRunTest, TwoWritersInOneRootRunOneAfterTheOther) {
  store_profiles({profile("pw", "Writer one")});
  const auto first = claim("fake:silent:2500", {{"agent_id", "pw"}, {"kind", "update_document"}}, "doc-a");
  const auto second = claim("hello", {{"agent_id", "pw"}, {"kind", "update_document"}}, "doc-b");
  std::optional<std::string> first_error, second_error;
  std::thread a([&] { first_error = run_one(inputs(first)); });
  // run_one sends the start after taking its root locks, so once it is seen the first run holds
  // the root. Launched earlier, the second run could win the lock.
  ASSERT_TRUE(wait_until([&] { return count(first.task_id, "start") == 1; }));
  std::thread b([&] { second_error = run_one(inputs(second)); });
  // The second run registers its claim and then waits for the root; it is not started meanwhile.
  EXPECT_TRUE(wait_until([&] {
    auto table = active_claims_map();
    return table.map && table.map->contains({second.task_id, *second.claim_token});
  }));
  // Only a glimpse while the first agent is silent; the request log below settles the order for
  // the whole run.
  EXPECT_EQ(count(second.task_id, "start"), 0u);
  a.join();
  b.join();
  EXPECT_FALSE(first_error) << *first_error;
  EXPECT_FALSE(second_error) << *second_error;
  // Positions in the cloud's request log stand for time. The first run keeps its root until its
  // completion call has returned, so the second start must have the higher index. A start that
  // never came leaves 0, which is greater than no index, and the check fails.
  std::size_t first_completed = 0, second_started = 0;
  const auto log = cloud_.requests();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].path == "/agent-runtime/v1/tasks/" + first.task_id + "/complete") first_completed = i;
    if (log[i].path == "/agent-runtime/v1/tasks/" + second.task_id + "/start") second_started = i;
  }
  EXPECT_GT(second_started, first_completed) << "the second writer started while the first held the root";
}

// The adapter offers no effort option, so "high" has nowhere to go. Completing anyway would hide
// from the user that the setting was dropped.
TEST_F(ProfileRunTest, EffortOnAHarnessWithoutTheOptionIsRefused) {
  install_claude("FAKE_AGENT_CONFIG=no_options exec " FAKE_AGENT " \"$@\"");
  auto p = profile("pe", "Effort", "claude_code");
  p.model.effort = "high";
  store_profiles({p});
  const auto task = claim("hello", {{"agent_id", "pe"}});
  EXPECT_EQ(run(inputs(task)), "effort: harness does not offer this setting (refusing silent default)");
  EXPECT_EQ(cloud_.task(task.task_id)->status, "failed");
}

// A locked keyring: every call is refused and counted.
class LockedKeyring final : public secret::Store {
 public:
  secret::Result<std::string> get(std::string_view) override { return refuse(); }
  secret::Result<void> set(std::string_view, std::string_view) override { return refuse(); }
  secret::Result<void> remove(std::string_view) override { return refuse(); }
  // Atomic because a run has more than one thread, its heartbeats among them, and a call could
  // come from any.
  std::atomic<int> calls{0};

 private:
  // The returned error converts to the result type of each of the three methods, so one helper
  // both counts and refuses for them all.
  std::unexpected<secret::SecretError> refuse() {
    ++calls;
    return std::unexpected(secret::SecretError::credential_store("locked"));
  }
};

// The settings a run reads (agents, roots, containment) are no tokens: a run holding its credentials
// needs no round trip to the keyring, and a locked one does not change what those settings say.
TEST_F(ProfileRunTest, ARunAsksTheTokenStoreNothing) {
  store_profiles({profile("pr", "Reader")});
  const auto keyring = std::make_shared<LockedKeyring>();
  secret::TOKEN_STORE.put(keyring);
  // "pr" takes the path through a stored profile; the empty string leaves agent_id out of the
  // task, so the default agent command is used.
  for (const std::string agent : {"pr", ""}) {
    const auto task = claim("hello", agent.empty() ? json::object() : json{{"agent_id", agent}});
    std::string out;
    const auto error = run(inputs(task), &out);
    EXPECT_FALSE(error) << agent << ": " << error.value_or("");
    EXPECT_EQ(cloud_.task(task.task_id)->status, "completed") << agent;
    EXPECT_THAT(out, HasSubstr("execution_policy containment=full_user")) << agent;
  }
  // The store is shared by the whole process, so the locked one must not outlast this test. The
  // checks above are EXPECTs, which do not return early and skip this line.
  secret::TOKEN_STORE.put(secret::default_store());
  EXPECT_EQ(keyring->calls, 0);
}

// ---- runs that fail part way ----

using RunFaultTest = ProfileRunTest;

TEST_F(RunFaultTest, AnAgentThatExitsLeavesNoProcessNorHome) {
  write_file(user_ / ".grok" / "auth.json", R"({"token":"x"})");
  // `$$` is the shell's pid and `exec` keeps it, so the file names the agent process itself.
  script(bin_ / "grok", "echo $$ > " + (root_ / "grok.pid").string() + "\nexec " FAKE_AGENT " \"$@\"");
  const auto task = claim("fake:exit");
  auto in = inputs(task);
  in.default_agent_command = {(bin_ / "grok").string(), "agent", "stdio"};
  const auto error = run(std::move(in));
  ASSERT_TRUE(error);
  EXPECT_EQ(cloud_.task(task.task_id)->status, "failed");
  EXPECT_EQ(count(task.task_id, "complete"), 1u);
  const pid_t pid = static_cast<pid_t>(std::stol(read_file(root_ / "grok.pid")));
  // Signal 0 delivers nothing and only looks the pid up. ESRCH means that the process is gone and
  // also reaped, as a zombie would still be found.
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 2s));
  const fs::path homes = state_ / "agent-scratch" / "harness-homes";
  EXPECT_TRUE(!fs::exists(homes) || fs::is_empty(homes)) << "a harness home was left behind";
}

// Without a profile the default harness runs; when its program is not installed that is what the task
// says, not what else the missing harness lacks (a sign-in to carry into the turn).
TEST_F(RunFaultTest, ADefaultHarnessThatIsNotInstalledSaysSoFirst) {
  fs::remove(bin_ / "grok");
  const auto task = claim("hello");
  auto in = inputs(task);
  in.default_agent_command = {"grok", "agent", "--no-leader", "stdio"};
  // A missing program is kept as the turn's error and goes through the ordinary ending, which
  // returns the text unchanged.
  EXPECT_EQ(
      run(std::move(in)),
      "harness grok_build is not installed: \"grok\" is not on PATH; install it, or enable an installed "
      "agent with: quillory-desktop agent set <id> --enabled true");
  EXPECT_EQ(cloud_.task(task.task_id)->status, "failed");
  EXPECT_EQ(count(task.task_id, "complete"), 1u);
  const fs::path homes = state_ / "agent-scratch" / "harness-homes";
  // With its program missing, run_one never asks for an isolated home, so there is none to clean
  // up.
  EXPECT_TRUE(!fs::exists(homes) || fs::is_empty(homes));
}

TEST_F(RunFaultTest, WhatARunThrowsFailsItsClaimOnceAndReleasesWhatItHeld) {
  const auto writer = profile("pw", "Writer one");
  store_profiles({writer});
  auto locks = workspace_locks_for(writer, workspace_.string());
  ASSERT_TRUE(locks && !locks->empty());
  const RootLock root = locks->front();
  auto root_held = [&] {
    if (!root->try_lock()) return true;
    root->unlock();
    return false;
  };
  struct Case {
    std::string what;
    RunStage stage;
    std::string error;
    bool root_was_held;
  };
  // The first throw is caught around profile resolution, before any lock or live report exists.
  // The second comes after both and reaches the outer handler, hence the other prefix and the
  // true.
  for (const auto& c : std::vector<Case>{
           {"profile resolution", RunStage::resolving_profile, "profile resolve join: stage exploded", false},
           {"after the root lock is taken", RunStage::holding_roots, "task run failed: stage exploded", true},
       }) {
    const auto task = claim("hello", {{"agent_id", "pw"}, {"kind", "update_document"}});
    // Left empty if the hook never reaches its stage, which then equals neither true nor false and
    // fails the checks.
    std::optional<bool> held, live;
    set_run_stage_hook_for_tests([&](RunStage stage) {
      if (stage != c.stage) return;
      held = root_held();
      live = !doc_sessions::live_reports().empty();
      throw std::runtime_error("stage exploded");
    });
    const auto error = run(inputs(task));
    // The hook refers to locals of this pass, so it is taken away before they go out of scope.
    set_run_stage_hook_for_tests({});
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(held, c.root_was_held) << c.what;
    // The live report is set after the root lock and before the holding_roots stage, so one
    // expected value serves both.
    EXPECT_EQ(live, c.root_was_held) << c.what;
    EXPECT_EQ(cloud_.task(task.task_id)->status, "failed") << c.what;
    EXPECT_EQ(count(task.task_id, "complete"), 1u) << c.what;
    // The failed completion has used up the claim's only right to complete, so nothing can
    // complete it a second time.
    EXPECT_FALSE(take_complete_right(task.task_id, *task.claim_token)) << c.what;
    EXPECT_FALSE(root_held()) << c.what << ": the root lock was kept";
    EXPECT_TRUE(doc_sessions::live_reports().empty()) << c.what << ": the live report was kept";
  }
}

// The agent reports an update_document call, but no version id arrives. For an update or create
// task that turns an otherwise finished turn into a failure.
TEST_F(RunFaultTest, AnUpdateWithoutAVersionFails) {
  const auto task = claim("fake:tool_title:quillory: update_document\n", {{"kind", "update_document"}});
  EXPECT_EQ(run(inputs(task)), "update_document completed without a result version_id");
  EXPECT_EQ(cloud_.task(task.task_id)->status, "failed");
  EXPECT_EQ(count(task.task_id, "complete"), 1u);
}

TEST_F(RunFaultTest, TokensExpiredMidTurnAreRefreshedAndTheCompletionAccepted) {
  sign_in(20s);  // the stored sign-in the reload reads: its access token is about to expire
  const auto task = claim("fake:silent:1500");
  auto in = inputs(task);
  in.credentials =
      make_shared_credentials(cloud_.base_url(), session_.access_token, cloud_.base_url() + "/mcp");
  const auto credentials = in.credentials;
  // Waiting for the start lets that request pass with the old token; the tokens then expire during
  // the 1500 ms of silence, so the completion is the one refused.
  std::thread expire([&] {
    EXPECT_TRUE(wait_until([&] { return count(task.task_id, "start") == 1; }));
    cloud_.expire_access_tokens();
  });
  ::testing::internal::CaptureStderr();
  const auto error = run(std::move(in));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Joined before the first ASSERT, because returning with a joinable thread would end the whole
  // test program.
  expire.join();
  ASSERT_FALSE(error) << *error << "\n" << err;
  EXPECT_THAT(err, HasSubstr("worker: reloaded access credentials"));
  EXPECT_EQ(cloud_.task(task.task_id)->status, "completed");
  EXPECT_EQ(cloud_.requests("POST", "/oauth/token").size(), 1u);
  const auto completes = cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task.task_id + "/complete");
  ASSERT_EQ(completes.size(), 2u);
  EXPECT_EQ(completes[0].status, 401);
  EXPECT_EQ(completes[1].status, 200);
  std::lock_guard lock(credentials->mutex);
  EXPECT_TRUE(cloud_.access_token_valid(credentials->access_token));
}

// Each refusal reloads: the first gets a refreshed token, the second finds no newer one and waits as for a
// passing fault before it goes again.
TEST_F(RunFaultTest, AFailureRefusedForItsTokenIsSentAgainWithReloadedCredentials) {
  sign_in(20s);
  struct Case {
    int refusals;
    std::vector<int> replies;
    std::string status;
  };
  for (const auto& c : std::vector<Case>{{1, {401, 200}, "failed"}, {2, {401, 401, 200}, "failed"}}) {
    auto task = claim("hello");
    // Blank rather than absent: run_one trims it to nothing and fails the claim before any start,
    // so the failure is the only completion sent.
    task.mcp_credential = "  ";
    auto in = inputs(task);
    in.credentials =
        make_shared_credentials(cloud_.base_url(), session_.access_token, cloud_.base_url() + "/mcp");
    const std::string path = "/agent-runtime/v1/tasks/" + task.task_id + "/complete";
    // One forced 401 is queued for each refusal. With two, the replies read 401, 401, and then the
    // cloud's own 200.
    for (int i = 0; i < c.refusals; ++i) cloud_.force_reply("POST", path, 401, R"({"error":"unauthorized"})");
    ::testing::internal::CaptureStderr();
    // The caller gets this text, while the cloud is told "task credential unavailable".
    EXPECT_EQ(run(std::move(in)), "task missing mcp_credential");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("worker: reloaded access credentials"));
    std::vector<int> replies;
    for (const auto& r : cloud_.requests("POST", path)) replies.push_back(r.status);
    EXPECT_EQ(replies, c.replies) << c.refusals;
    EXPECT_EQ(cloud_.task(task.task_id)->status, c.status) << c.refusals;
  }
}

}  // namespace
}  // namespace quillory::worker
