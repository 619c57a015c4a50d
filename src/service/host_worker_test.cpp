// The hooks with the task worker's own claim loop, against the stand-in cloud and the scripted agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "service/host.h"
#include "service/service_test_support.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"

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

  fake_cloud::FakeCloud cloud_;
  fs::path bin_, workspace_;
  std::string runtime_id_;
};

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

}  // namespace
}  // namespace quillory::host
