// The hooks with the task worker's own claim loop, against the stand-in cloud and the scripted agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "service/host.h"
#include "service/service_test_support.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"
#include "testing/worker_host/slow_completions.h"
#include "worker/worker_run.h"

namespace quillory::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkerHooks : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    bin_ = dir_.path() / "bin";
    workspace_ = dir_.path() / "workspace";
    fs::create_directories(bin_);
    fs::create_directories(workspace_);
    fs::create_symlink(FAKE_AGENT, bin_ / "gemini");
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
    runtime_id_ = cloud_.add_runtime();
    ASSERT_TRUE(fake_cloud::sign_in_state(cloud_, runtime_id_).stored);
    ASSERT_TRUE(config::update([&](config::State& st) {
      st.allow_full_user_agent = true;
      st.default_workspace_roots = {workspace_.string()};
    }));
    ASSERT_TRUE(daemon::acquire(state_, "127.0.0.1:0"));
  }

  void TearDown() override {
    worker::set_run_stage_hook_for_tests({});
    ServiceTest::TearDown();
  }

  // The hooks start the claim loop in the process's working directory, which runs then may work in.
  void runs_work_here() {
    ASSERT_TRUE(config::update([&](config::State& st) {
      st.default_workspace_roots = {workspace_.string(), fs::current_path().string()};
    }));
  }

  // Once the quit has run: the claim loop ends too, when whatever held its tasks lets them go.
  static bool loop_ends(WorkerSlot& slot) {
    for (const auto limit = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < limit;
         std::this_thread::sleep_for(20ms)) {
      std::lock_guard lock(slot.mutex);
      if (!slot.stop) return true;
    }
    return false;
  }

  fake_cloud::FakeCloud cloud_;
  fs::path bin_, workspace_;
  std::string runtime_id_;
};

// Runs held inside their turn's preparation (past the cloud's start) until released, then failing there:
// their claims stay open for a quit to fail, and the runs have nothing left to send afterwards.
class HeldRuns {
 public:
  HeldRuns() {
    worker::set_run_stage_hook_for_tests([state = state_](worker::RunStage stage) {
      if (stage != worker::RunStage::holding_roots) return;
      std::unique_lock lock(state->mutex);
      ++state->held;
      state->changed.notify_all();
      state->changed.wait_for(lock, 60s, [&] { return state->released; });
      throw std::runtime_error("held back");
    });
  }
  ~HeldRuns() { release(); }
  HeldRuns(const HeldRuns&) = delete;
  HeldRuns& operator=(const HeldRuns&) = delete;

  bool wait_for(std::size_t count) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 60s, [&] { return state_->held >= count; });
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

constexpr std::string_view COMPLETE = "/agent-runtime/v1/tasks/[^/]+/complete";

// The run is stuck in the cloud's start call past the 2 s the quit waits: the quit path completes the
// claim, once, and the run later finds it has nothing left to complete.
TEST_F(WorkerHooks, QuitFailsAClaimHeldPastTwoSecondsExactlyOnce) {
  cloud_.route("POST", "/agent-runtime/v1/tasks/([^/]+)/start",
               [](const httplib::Request&, httplib::Response& res) {
                 std::this_thread::sleep_for(3500ms);
                 res.status = 503;
                 res.set_content(R"({"error":"slow"})", "application/json");
               });
  const auto task_id = cloud_.enqueue_task("doc-held", "hello fake:progress", {{"kind", "chat"}});
  auto slot = std::make_shared<WorkerSlot>();
  const auto ops = task_worker_ops();
  auto started = make_start_worker(slot, ops)();
  ASSERT_TRUE(started) << started.error();
  for (int i = 0; i < 300 && cloud_.task(task_id)->status == "queued"; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(cloud_.task(task_id)->status, "queued");
  std::this_thread::sleep_for(300ms);  // the run is inside the start call now

  shutdown_worker_and_go_offline(*slot, ops);
  // Done by the quit path: the run is still waiting for its start reply. The cloud sees the completion
  // filter's fixed text for "cancelled: runtime shutting down" and the record's one allowed member.
  auto task = cloud_.task(task_id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "failed");
  EXPECT_EQ(task->error_message, "agent execution failed");
  EXPECT_EQ(task->result, (nlohmann::json{{"document_id", "doc-held"}}));
  EXPECT_FALSE(cloud_.runtime_records().runtimes.at(runtime_id_).online);
  // Going offline came after the completion.
  const auto log = cloud_.requests();
  std::size_t complete_at = log.size(), offline_at = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].path.ends_with("/complete") && complete_at == log.size()) complete_at = i;
    if (log[i].path.ends_with("/heartbeat") &&
        log[i].body.find("\"going_offline\":true") != std::string::npos)
      offline_at = std::min(offline_at, i);
  }
  EXPECT_LT(complete_at, offline_at);

  // The stuck run comes back and must not complete again: once the loop has ended (the slot holds no stop
  // sender), nothing is left that could.
  const auto loop_ended = [&] {
    std::lock_guard lock(slot->mutex);
    return !slot->stop;
  };
  for (const auto limit = std::chrono::steady_clock::now() + 30s;
       !loop_ended() && std::chrono::steady_clock::now() < limit;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(loop_ended()) << "the claim loop is still running";
  EXPECT_EQ(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/complete").size(), 1u);
}

// The desktop's quit fails every open claim of a slow cloud before the process ends, however many tasks
// it runs (the desktop allows 8), and sends again a failure the cloud refused: one quit per case, each
// with the task worker's own claim loop.
TEST_F(WorkerHooks, QuitFailsEveryOpenClaimOfASlowCloudBeforeTheExit) {
  struct Case {
    std::size_t tasks;
    std::chrono::milliseconds delay;
    int refusals;
  };
  runs_work_here();
  for (const auto& c : {Case{4, 600ms, 0}, Case{8, 250ms, 0}, Case{4, 400ms, 1}}) {
    const std::string what = std::to_string(c.tasks) + " tasks, " + std::to_string(c.delay.count()) +
                             " ms, " + std::to_string(c.refusals) + " refused";
    HeldRuns held;
    cloud_.set_reply_delay("POST", std::string(COMPLETE), c.delay);
    for (int i = 0; i < c.refusals; ++i)
      cloud_.force_reply("POST", std::string(COMPLETE), 503, R"({"error":"busy"})");
    std::set<std::string> ids;
    for (std::size_t i = 0; i < c.tasks; ++i)
      ids.insert(cloud_.enqueue_task("doc-" + std::to_string(i), "hello", {{"kind", "answer_comment"}}));
    auto slot = std::make_shared<WorkerSlot>();
    const auto ops = task_worker_ops();
    auto started = make_start_worker(slot, ops)();
    ASSERT_TRUE(started) << what << started.error();
    ASSERT_TRUE(held.wait_for(c.tasks)) << what;

    std::map<std::string, std::size_t> at_exit;
    make_on_quit(
        slot, [&] { at_exit = fake_cloud::accepted_completions(cloud_); }, ops)();
    held.release();
    ASSERT_TRUE(loop_ends(*slot)) << what;
    for (const auto& id : ids) {
      EXPECT_EQ(at_exit[id], 1u) << what << ": not failed before the exit";
      EXPECT_EQ(fake_cloud::accepted_completions(cloud_)[id], 1u) << what;
      EXPECT_EQ(cloud_.task(id)->status, "failed") << what;
    }
    cloud_.set_reply_delay("POST", std::string(COMPLETE), 0ms);
    cloud_.clear_log();
  }
}

// A finished task's result is on its way when the quit comes, and the cloud refuses it three times: the
// quit waits for its resends past its usual 3.5 s, and only then does the runtime go offline.
TEST_F(WorkerHooks, QuitWaitsForAResultTheCloudRefusedAtFirst) {
  runs_work_here();
  cloud_.set_reply_delay("POST", std::string(COMPLETE), 300ms);
  for (int i = 0; i < 3; ++i) cloud_.force_reply("POST", std::string(COMPLETE), 503, R"({"error":"busy"})");
  const auto task_id = cloud_.enqueue_task("doc-1", "hello", {{"kind", "answer_comment"}});
  auto slot = std::make_shared<WorkerSlot>();
  const auto ops = task_worker_ops();
  auto started = make_start_worker(slot, ops)();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(cloud_.wait_for_requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/complete", 1, 60s));

  std::map<std::string, std::size_t> at_exit;
  bool offline_at_exit = true;
  make_on_quit(
      slot,
      [&] {
        at_exit = fake_cloud::accepted_completions(cloud_);
        offline_at_exit = !cloud_.runtime_records().runtimes.at(runtime_id_).online;
      },
      ops)();
  EXPECT_EQ(at_exit[task_id], 1u) << "the result was not recorded before the exit";
  EXPECT_TRUE(offline_at_exit);
  EXPECT_EQ(cloud_.task(task_id)->status, "completed");
  ASSERT_TRUE(loop_ends(*slot));
  EXPECT_EQ(fake_cloud::accepted_completions(cloud_)[task_id], 1u);
}

// A cloud that takes a claim's failure and never answers: the quit gives up at its whole bound instead of
// sitting out the HTTP client's minute, and still takes the runtime offline.
TEST_F(WorkerHooks, AQuitEndsAtItsBoundWhenTheCloudNeverAnswers) {
  runs_work_here();
  auto answer = std::make_shared<std::promise<void>>();
  cloud_.route("POST", std::string(COMPLETE),
               [never = answer->get_future().share()](const httplib::Request&, httplib::Response& res) {
                 (void)never.wait_for(60s);
                 res.status = 400;
               });
  HeldRuns held;
  const auto task_id = cloud_.enqueue_task("doc-1", "hello", {{"kind", "answer_comment"}});
  auto slot = std::make_shared<WorkerSlot>();
  const auto ops = task_worker_ops();
  auto started = make_start_worker(slot, ops)();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(held.wait_for(1));

  const auto began = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  shutdown_worker_and_go_offline(*slot, ops, {.worker_wait = 300ms, .whole = 3s});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_THAT(err, ::testing::HasSubstr("worker: gave up waiting for open tasks to be completed\n"));
  EXPECT_EQ(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/complete").size(), 0u)
      << "still unanswered";
  EXPECT_FALSE(cloud_.runtime_records().runtimes.at(runtime_id_).online);
  answer->set_value();
  held.release();
  ASSERT_TRUE(loop_ends(*slot));
}

}  // namespace
}  // namespace quillory::host
