// worker_host as its own process against the in-process stand-in cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/test_support.h"
#include "state/config.h"
#include "state/secret.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_host.h"
#include "testing/worker_host/slow_completions.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

const fs::path HOST = WORKER_HOST;
const fs::path QUILLORY = QUILLORY_PROGRAM;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WorkerHost : public fake_cloud::SignedInHost {
 protected:
  WorkerHost() : SignedInHost("worker-host") {}

  // The host (or another program) with its output in files; `exec` keeps its pid the one we signal.
  process::Child start(const std::string& flags, const fs::path& program = HOST,
                       const std::string& out = "out", const std::string& err = "err") {
    process::Command command{
        .program = "/bin/sh",
        .args = {"-c", "exec '" + program.string() + "' " + flags + " >'" + (root_ / out).string() + "' 2>'" +
                           (root_ / err).string() + "'"},
        .cwd = root_ / "ws",
        .out = process::Stdio::Null,
        .err = process::Stdio::Null};
    auto child = process::Child::spawn(command);
    EXPECT_TRUE(child) << (child ? "" : child.error().text);
    return std::move(*child);
  }

  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::size_t completions(const std::string& task_id) const {
    return cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/complete").size();
  }
  std::size_t completions_sent() const {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests())
      if (r.method == "POST" && r.path.ends_with("/complete")) ++n;
    return n;
  }
  std::vector<json> heartbeats() const {
    std::vector<json> out;
    for (const auto& r : cloud_.requests("POST", "/agent-runtime/v1/runtimes/" + runtime_id_ + "/heartbeat"))
      out.push_back(json::parse(r.body));
    return out;
  }
  // A going-offline heartbeat was sent. Not necessarily the last one the cloud saw: a presence heartbeat
  // that the stop abandoned may still arrive after it.
  bool went_offline() const {
    for (const auto& beat : heartbeats())
      if (beat.value("going_offline", false)) return true;
    return false;
  }
};

TEST_F(WorkerHost, RefusalsAndTheEmptyQueue) {
  struct Case {
    std::string flags;
    std::function<void()> setup;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases{
      {"--bogus", [] {}, 1, "", "error: unknown worker flag \"--bogus\"\n"},
      {"--poll", [] {}, 1, "", "error: --poll requires a duration\n"},
      {"--once", [] {}, 0, "queue empty\n", ""},
      {"--once", [] { ASSERT_TRUE(config::update([](config::State& s) { s.runtime_id.clear(); })); }, 1, "",
       "error: no runtime_id; run: quillory register\n"},
  };
  for (const auto& c : cases) {
    c.setup();
    auto child = start(c.flags);
    const auto status = child.wait_for(60s);
    ASSERT_TRUE(status) << c.flags;
    EXPECT_EQ(*status, c.status) << c.flags;
    EXPECT_THAT(slurp(root_ / "out"), HasSubstr(c.out)) << c.flags;
    EXPECT_THAT(slurp(root_ / "err"), HasSubstr(c.err)) << c.flags;
    EXPECT_FALSE(fs::exists(root_ / "state" / "worker.lock")) << c.flags;
  }
}

// The command line's own `worker`: one task with --once, then the end.
TEST_F(WorkerHost, TheWorkerCommandRunsOneTaskWithOnce) {
  const auto task_id = cloud_.enqueue_task("doc-1", "please fake:update:v3",
                                           {{"runtime_id", runtime_id_}, {"kind", "update_document"}});
  auto child = start("worker --once", QUILLORY);
  const auto status = child.wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << slurp(root_ / "err");
  EXPECT_THAT(slurp(root_ / "out"), ::testing::StartsWith("Worker runtime=" + runtime_id_ + " base=" +
                                                          cloud_.base_url() + " once=true acp_idle=300s\n"));
  EXPECT_EQ(cloud_.task(task_id)->status, "completed");
  EXPECT_EQ(completions(task_id), 1u);
  EXPECT_FALSE(fs::exists(root_ / "state" / "worker.lock"));
}

TEST_F(WorkerHost, ASecondWorkerIsRefusedAtTheLock) {
  auto first = start("--poll 1s");
  ASSERT_TRUE(eventually([&] { return !cloud_.requests("POST", "/agent-runtime/v1/tasks/claim").empty(); }));
  ASSERT_TRUE(fs::exists(root_ / "state" / "worker.lock"));
  auto second = start("dev worker --once", QUILLORY, "out2", "err2");
  const auto refused = second.wait_for(60s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 1);
  EXPECT_EQ(slurp(root_ / "err2"),
            "error: worker already running (pid " + std::to_string(first.pid()) + " on worker)\n");
  EXPECT_EQ(slurp(root_ / "out2"), "");

  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  const auto status = first.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists(root_ / "state" / "worker.lock")) << "released for the next one";
}

TEST_F(WorkerHost, RunsAnUpdateEndToEndAndStopsOnSigterm) {
  auto child = start("--poll 1s");
  // Running: it has heartbeated and found the queue empty.
  ASSERT_TRUE(eventually([&] { return !cloud_.requests("POST", "/agent-runtime/v1/tasks/claim").empty(); }));
  const auto task_id = cloud_.enqueue_task("doc-1", "please fake:update:v2",
                                           {{"runtime_id", runtime_id_}, {"kind", "update_document"}});
  const auto enqueued = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return cloud_.task(task_id)->status != "queued"; }));
  // Picked up by the polling at all; how soon depends on the machine's load.
  EXPECT_LT(std::chrono::steady_clock::now() - enqueued, 30s);
  ASSERT_TRUE(eventually([&] { return completions(task_id) > 0; }));

  const auto task = cloud_.task(task_id);
  EXPECT_EQ(task->status, "completed");
  EXPECT_EQ(task->result.value("headline", ""), "Document refreshed");
  ASSERT_FALSE(task->progress.empty());
  // The scripted agent reports its update within the tracker's minimum gap between posts, so whether
  // "Document updated" is posted is up to timing; the tracker's own tests cover it.
  EXPECT_EQ(task->progress.front().value("headline", ""), "Starting document update");
  EXPECT_EQ(task->result.value("version_id", ""), "v2");
  EXPECT_EQ(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/start").size(), 1u);
  bool provenance = false;
  for (const auto& beat : heartbeats())
    if (beat.contains("provenance"))
      for (const auto& p : beat["provenance"]) provenance |= p.value("document_id", "") == "doc-1";
  EXPECT_TRUE(provenance);

  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  const auto status = child.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << slurp(root_ / "err");
  EXPECT_EQ(completions(task_id), 1u);
  EXPECT_TRUE(went_offline());
  EXPECT_THAT(slurp(root_ / "out"), HasSubstr("Worker runtime=" + runtime_id_ + " base=" + cloud_.base_url() +
                                              " once=false acp_idle=300s\n"));
}

TEST_F(WorkerHost, SignalsDuringANeverEndingTurnFailItsClaimOnce) {
  struct Case {
    std::vector<int> signals;
  };
  for (const auto& c : std::vector<Case>{{{SIGTERM}}, {{SIGINT}}, {{SIGTERM, SIGTERM}}}) {
    const std::string what = ::testing::PrintToString(c.signals);
    cloud_.clear_log();
    auto child = start("--poll 1s");
    const auto task_id =
        cloud_.enqueue_task("doc-1", "fake:never", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});
    ASSERT_TRUE(eventually([&] {
      return !cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/start").empty() &&
             !our_agents().empty();
    })) << what;
    const auto begin = std::chrono::steady_clock::now();
    for (int sig : c.signals) ASSERT_EQ(::kill(child.pid(), sig), 0);
    // The agent never ends its turn by itself: a host that waited for it would not stop at all.
    const auto status = child.wait_for(60s);
    ASSERT_TRUE(status) << what;
    EXPECT_EQ(*status, 0) << what << slurp(root_ / "err");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s) << what;
    EXPECT_EQ(completions(task_id), 1u) << what;
    const auto task = cloud_.task(task_id);
    EXPECT_EQ(task->status, "failed") << what;
    EXPECT_EQ(task->error_message, "agent execution failed") << what;
    EXPECT_TRUE(went_offline()) << what;
    EXPECT_FALSE(fs::exists(root_ / "state" / "worker.lock")) << what;
    EXPECT_TRUE(eventually([&] { return our_agents().empty(); }, 2s)) << what;
  }
}

// Output that went to a reader who left is an error of the command, named by its cause, whichever part
// of the program wrote it.
TEST_F(WorkerHost, OutputToAReaderWhoLeftIsNamedByItsCause) {
  auto child = process::Child::spawn({.program = QUILLORY.string(),
                                      .args = {"worker", "--once"},
                                      .cwd = root_ / "ws",
                                      .out = process::Stdio::Pipe,
                                      .err = process::Stdio::Pipe});
  ASSERT_TRUE(child) << child.error().text;
  ::close(child->take_stdout());
  const auto status = child->wait_for(60s);
  ASSERT_TRUE(status);
  std::string err;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(child->stderr_fd(), buffer, sizeof buffer)) > 0)
    err.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(err, "error: cannot write to standard output: Broken pipe\n");
}

// A second signal fails the open claims on a thread of its own while the tasks wind down, several at once;
// the process must not end before every failure has been sent, one the cloud refused included. The tasks
// are held in their start until that drain has begun, and the cloud is slow to answer each completion.
TEST_F(WorkerHost, ASecondSignalFailsEveryOpenClaimBeforeTheEnd) {
  const std::string complete = "/agent-runtime/v1/tasks/[^/]+/complete";
  struct Case {
    std::size_t tasks;
    std::chrono::milliseconds delay;
    std::size_t refusals;
  };
  for (const auto& c : {Case{4, 600ms, 0}, Case{3, 300ms, 1}}) {
    const std::string what = std::to_string(c.tasks) + " tasks, " + std::to_string(c.refusals) + " refused";
    cloud_.clear_log();
    fake_cloud::HeldStarts held(cloud_);
    cloud_.set_reply_delay("POST", complete, c.delay);
    for (std::size_t i = 0; i < c.refusals; ++i)
      cloud_.force_reply("POST", complete, 503, R"({"error":"busy"})");
    std::set<std::string> ids;
    for (std::size_t i = 0; i < c.tasks; ++i)
      ids.insert(cloud_.enqueue_task("doc-" + std::to_string(i), "hello",
                                     {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}}));

    auto child = start("worker --poll 1s", QUILLORY);
    ASSERT_TRUE(held.wait_for_starts(c.tasks, 60s)) << what << slurp(root_ / "err");
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    // Signals of one kind do not queue: the second goes once the first has been taken.
    ASSERT_TRUE(
        eventually([&] { return slurp(root_ / "err").find("worker: stopping") != std::string::npos; }));
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    // The runs are still held in their start: every completion so far is the drain's.
    EXPECT_TRUE(eventually([&] { return completions_sent() >= c.tasks; })) << what;
    held.release_starts();
    const auto status = child.wait_for(60s);
    ASSERT_TRUE(status) << what;
    EXPECT_EQ(*status, 0) << what << slurp(root_ / "err");
    const auto accepted = fake_cloud::accepted_completions(cloud_);
    for (const auto& id : ids) {
      EXPECT_EQ(accepted.count(id) ? accepted.at(id) : 0u, 1u) << what << slurp(root_ / "err");
      EXPECT_EQ(cloud_.task(id)->status, "failed") << what;
    }
    EXPECT_EQ(completions_sent(), c.tasks + c.refusals) << what << ": every claim is failed once";
    cloud_.set_reply_delay("POST", complete, 0ms);
  }
}

// A stop signal while the claim request is held by a slow cloud: the worker waits for the claim and fails
// the task it returns, once, before going offline.
TEST_F(WorkerHost, AStopDuringAClaimInFlightFailsWhatTheClaimReturns) {
  const std::string claim = "/agent-runtime/v1/tasks/claim";
  for (const auto hold : {3000ms, 5000ms}) {
    const std::string what = "claim held " + std::to_string(hold.count()) + " ms";
    cloud_.clear_log();
    cloud_.set_reply_delay("POST", claim, hold);
    const auto task_id =
        cloud_.enqueue_task("doc-1", "hello", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});
    auto child = start("worker --poll 1s", QUILLORY);
    ASSERT_TRUE(cloud_.wait_for_arrivals("POST", claim, 1, 60s)) << what << slurp(root_ / "err");
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    const auto status = child.wait_for(60s);
    ASSERT_TRUE(status) << what;
    EXPECT_EQ(*status, 0) << what << slurp(root_ / "err");
    ASSERT_TRUE(cloud_.wait_for_requests("POST", claim, 1, hold + 30s)) << what;
    EXPECT_EQ(cloud_.task(task_id)->status, "failed") << what;
    EXPECT_EQ(completions(task_id), 1u) << what;
    EXPECT_TRUE(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/start").empty())
        << what << ": a task claimed during a stop is not started";
    EXPECT_TRUE(went_offline()) << what;
    cloud_.set_reply_delay("POST", claim, 0ms);
  }
}

}  // namespace
}  // namespace quillory
