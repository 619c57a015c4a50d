// The host hooks against the stand-in cloud, with a stand-in claim loop that only waits for its stop.
#include "service/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/datetime.h"
#include "service/service_test_support.h"
#include "testing/fake_cloud.h"

namespace quillory::host {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view NOT_OWNER =
    "daemon lock not held by this process; another instance owns the runtime";

// A claim loop that runs until its stop (or, when `stubborn`, until released) and counts its starts.
struct LoopProbe {
  std::atomic<int> starts{0};
  std::atomic<int> drains{0};
  std::atomic<bool> stubborn{false};
  std::atomic<bool> released{false};
  ClaimLoopSettings last;
  std::mutex mutex;

  WorkerOps ops() {
    WorkerOps o;
    o.run = [this](const ClaimLoopSettings& settings,
                   worker::StopReceiver stop) -> std::expected<void, std::string> {
      ++starts;
      {
        std::lock_guard lock(mutex);
        last = settings;
      }
      while (!(stubborn ? released.load() : stop.value())) stop.wait_change(20ms);
      return {};
    };
    o.fail_open_claims = [this](auto) { ++drains; };
    return o;
  }
};

class Hooks : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    slot_ = std::make_shared<WorkerSlot>();
  }
  void TearDown() override {
    probe_.released = true;
    shutdown_worker_and_go_offline(*slot_, probe_.ops(), {.worker_wait = 2s});
    ServiceTest::TearDown();
  }

  // Signed in to the stand-in cloud (a token that needs no refresh) and registered there.
  void sign_in(bool registered = true) {
    auto session = cloud_.make_session(cloud_.base_url() + "/mcp");
    config::State s;
    s.base_url = cloud_.base_url() + "//";
    s.client_id = session.client_id;
    s.access_token = session.access_token;
    s.refresh_token = session.refresh_token;
    s.token_type = "Bearer";
    s.expires_at = datetime::now() + 1h;
    if (registered) s.runtime_id = cloud_.add_runtime("rt-host");
    ASSERT_TRUE(config::merge_auth_session(s));
    if (registered) {
      ASSERT_TRUE(config::merge_runtime_id(s.runtime_id));
    }
  }

  void own_daemon_lock() { ASSERT_TRUE(daemon::acquire(state_, "127.0.0.1:0")); }

  bool slot_holds_loop() {
    std::lock_guard lock(slot_->mutex);
    return slot_->stop.has_value();
  }

  fake_cloud::FakeCloud cloud_;
  WorkerSlotPtr slot_;
  LoopProbe probe_;
};

TEST_F(Hooks, StartWorkerRunsOneLoopAndStampsTheHeartbeat) {
  sign_in();
  own_daemon_lock();
  auto start = make_start_worker(slot_, probe_.ops());
  const auto before = datetime::now();
  for (int i = 0; i < 2; ++i) {  // the second time it is already running: only the heartbeat
    auto started = start();
    ASSERT_TRUE(started) << started.error();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probe_.starts.load(), 1);
  EXPECT_TRUE(slot_holds_loop());
  auto state = config::load();
  ASSERT_TRUE(state && state->worker_heartbeat_at);
  EXPECT_GE(*state->worker_heartbeat_at, before);
  {
    std::lock_guard lock(probe_.mutex);
    EXPECT_EQ(probe_.last.mcp_url, cloud_.base_url() + "/mcp");  // one slash, however many the base has
    EXPECT_EQ(probe_.last.runtime_id, "rt-host");
    EXPECT_EQ(probe_.last.poll, 3s);
    EXPECT_EQ(probe_.last.acp_idle, 300s);
    EXPECT_EQ(probe_.last.max_tasks, 8u);
  }
  // Stopped, the loop empties the slot; once a shutdown began no loop starts again.
  shutdown_worker_and_go_offline(*slot_, probe_.ops());
  EXPECT_FALSE(slot_holds_loop());
  EXPECT_EQ(probe_.drains.load(), 1);
  EXPECT_EQ(start(), ipc::HookResult(std::unexpected(std::string("runtime is shutting down"))));
  EXPECT_EQ(probe_.starts.load(), 1);
}

TEST_F(Hooks, StartWorkerOnlyInTheOwnerOfTheDaemonLock) {
  sign_in();
  cloud_.clear_log();
  auto start = make_start_worker(slot_, probe_.ops());
  const auto refused = ipc::HookResult(std::unexpected(std::string(NOT_OWNER)));
  EXPECT_EQ(start(), refused);  // no lock at all

  // A lock left by a process that is gone, and one that names our pid without our holding it.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  for (std::uint32_t pid : {static_cast<std::uint32_t>(dead), static_cast<std::uint32_t>(::getpid())}) {
    std::ofstream(state_ / "daemon.lock")
        << daemon::to_text({pid, "127.0.0.1:1", "2024-01-01T00:00:00+00:00"});
    EXPECT_EQ(start(), refused) << pid;
  }
  EXPECT_EQ(probe_.starts.load(), 0);
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(Hooks, StartWorkerNeedsARegisteredMachine) {
  sign_in(false);
  own_daemon_lock();
  EXPECT_EQ(make_start_worker(slot_, probe_.ops())(),
            ipc::HookResult(std::unexpected(std::string("no runtime_id; register this machine first"))));
}

TEST_F(Hooks, ShutdownFailsClaimsEvenWhenTheLoopHangsAndGoesOfflineOnlyAsOwner) {
  sign_in();
  own_daemon_lock();
  probe_.stubborn = true;
  ASSERT_TRUE(make_start_worker(slot_, probe_.ops())());
  const auto began = std::chrono::steady_clock::now();
  shutdown_worker_and_go_offline(*slot_, probe_.ops(), {.worker_wait = 300ms});
  // The loop never ends by itself: a shutdown that waited for it would not come back at all.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(probe_.drains.load(), 1);
  EXPECT_TRUE(slot_holds_loop());  // still running; it empties the slot when it ends
  auto offline = cloud_.requests("POST", "/agent-runtime/v1/runtimes/rt-host/heartbeat");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(offline[0].body)["going_offline"], true);
  EXPECT_FALSE(cloud_.runtime_records().runtimes.at("rt-host").online);

  // A second instance (no lock of its own) must not take the owner's runtime offline.
  cloud_.clear_log();
  ASSERT_TRUE(daemon::release_if_owner(state_));
  WorkerSlot other;
  shutdown_worker_and_go_offline(other, probe_.ops());
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(Hooks, QuitRunsTheSequenceThenTheExitCallback) {
  sign_in();
  own_daemon_lock();
  ASSERT_TRUE(make_start_worker(slot_, probe_.ops())());
  std::atomic<int> exits{0};
  make_on_quit(
      slot_, [&] { ++exits; }, probe_.ops())();
  EXPECT_EQ(exits.load(), 1);
  EXPECT_FALSE(slot_holds_loop());
  EXPECT_EQ(probe_.drains.load(), 1);
  EXPECT_EQ(cloud_.requests("POST", "/agent-runtime/v1/runtimes/rt-host/heartbeat").size(), 1u);
}

TEST_F(Hooks, RegisterStoresTheNewRuntimeId) {
  sign_in();
  test_support::ScopedEnv no_user("USER", nullptr);
  test_support::ScopedEnv host("HOSTNAME", "testbox");
  ASSERT_TRUE(make_on_register()());
  auto sent = cloud_.requests("POST", "/agent-runtime/v1/runtimes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            (nlohmann::json{{"display_name", "Quillory Desktop"}, {"hostname", "testbox"}}));
  auto state = config::load();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->runtime_id.empty());
  EXPECT_NE(state->runtime_id, "rt-host");  // replaced

  cloud_.force_reply("POST", "/agent-runtime/v1/runtimes", 204, "");
  EXPECT_EQ(make_on_register()(), ipc::HookResult(std::unexpected(std::string("empty runtime response"))));
}

TEST_F(Hooks, CloudProbeInitializesMcpOrSaysNotSignedIn) {
  EXPECT_EQ(cloud_probe_sync(), ipc::HookResult(std::unexpected(std::string("not signed in"))));
  sign_in();
  EXPECT_TRUE(cloud_probe_sync());
  EXPECT_FALSE(cloud_.requests("POST", "/mcp").empty());
}

TEST(HostNames, McpUrlAndLabel) {
  EXPECT_EQ(mcp_url_for("http://h//"), "http://h/mcp");
  EXPECT_EQ(mcp_url_for(""), config::default_base_url() + "/mcp");
  test_support::ScopedEnv user("USER", "ada");
  test_support::ScopedEnv host("HOSTNAME", "box");
  EXPECT_EQ(runtime_display_label(), "ada@box");
}

// However many status polls come while the cloud (or another program's refresh) keeps a probe waiting,
// one probe is under way and each poll answers within its own short wait, from the last result once there
// is one.
TEST(SharedProbe, PollsShareOneProbeAndNeverWaitPastTheirBound) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> runs = 0;
  std::atomic<bool> fail = false;
  SharedProbe probe([&]() -> ipc::HookResult {
    ++runs;
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
    if (fail) return std::unexpected(std::string("http: Timeout was reached"));
    return {};
  });
  const auto poll_all = [&](int count) {
    std::vector<std::future<ipc::HookResult>> polls;
    for (int i = 0; i < count; ++i)
      polls.push_back(std::async(std::launch::async, [&] { return probe.ask(50ms); }));
    std::vector<ipc::HookResult> answers;
    for (auto& p : polls) {
      EXPECT_EQ(p.wait_for(30s), std::future_status::ready) << "a poll waited for the probe";
      answers.push_back(p.get());
    }
    return answers;
  };

  for (const auto& answer : poll_all(20)) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the cloud probe is still under way");
  }
  EXPECT_EQ(runs, 1);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_TRUE(probe.ask(30s)) << "the probe's own result";

  // A later probe that is slow again leaves the polls with the last result.
  fail = true;
  {
    std::lock_guard lock(mutex);
    release = false;
  }
  const int before = runs;
  for (const auto& answer : poll_all(10)) EXPECT_TRUE(answer) << "the last probe's result";
  EXPECT_EQ(runs, before + 1);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  const auto failed = probe.ask(30s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "http: Timeout was reached");
}

}  // namespace
}  // namespace quillory::host
