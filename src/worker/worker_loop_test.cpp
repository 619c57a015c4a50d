// The claim loop against the in-process fake cloud, with the scripted agent standing in for a harness.
// Waits go through a hook that records them, so back-off and poll waits take no time.
#include "worker/worker_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "state/secret.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"
#include "testing/worker_host/slow_completions.h"
#include "worker/worker_loop_fixture.h"
#include "worker/worker_run.h"
#include "worker/worker_test_support.h"

namespace quillory::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Waits = std::vector<std::chrono::nanoseconds>;

// Drives the claim loop through worker::run and judges it by what it leaves behind: the recorded
// waits, the requests the fake cloud logged, the captured stderr, the tasks' status and the
// task_active flag in the state file. The loop ends through options(true) after one claim, through
// an on_wait hook that returns true, or through a stop. Where a stop must reach a loop that is
// already running, the loop gets a second thread, joined before its results are read. The first
// three tests check the back-off, the reservations and the cancellable wait without a cloud.
const std::string HEARTBEAT = "/agent-runtime/v1/runtimes/[^/]+/heartbeat";

// The result is twice the input, held between 1 s and 30 s: 400 ms doubles to 800 ms and is raised
// to 1 s, 16 s doubles to 32 s and is cut to 30 s. Zero and negative inputs give the floor.
// Doubling nanoseconds::max() would overflow a signed count, so the cap cannot rest on the doubled
// value.
TEST(Backoff, DoublesBetweenOneAndThirtySeconds) {
  struct Case {
    std::chrono::nanoseconds in, want;
  };
  for (const auto& c : std::vector<Case>{{0s, 1s},
                                         {1s, 2s},
                                         {400ms, 1s},
                                         {1500ms, 3s},
                                         {16s, 30s},
                                         {-5s, 1s},
                                         {std::chrono::nanoseconds::max(), 30s}})
    EXPECT_EQ(next_backoff(c.in), c.want) << c.in.count();
}

// The second argument says whether the turn writes. A refused acquire takes nothing, and len()
// counts turns, not documents: two readers of "d" make 2 even after a writer was turned away.
TEST(Reservations, WritersAloneReadersTogether) {
  DocumentInFlight docs;
  EXPECT_TRUE(docs.try_acquire("d", false));
  EXPECT_TRUE(docs.try_acquire("d", false));
  EXPECT_FALSE(docs.try_acquire("d", true));  // readers in flight
  EXPECT_EQ(docs.len(), 2u);
  docs.release("d", false);
  docs.release("d", false);
  docs.release("d", false);  // one too many changes nothing
  EXPECT_EQ(docs.len(), 0u);
  EXPECT_TRUE(docs.try_acquire("d", true));
  EXPECT_FALSE(docs.try_acquire("d", true));
  EXPECT_FALSE(docs.try_acquire("d", false));
  EXPECT_TRUE(docs.try_acquire("D", true));  // ids are exact text
  EXPECT_EQ(docs.len(), 2u);
  docs.release("d", true);
  EXPECT_TRUE(docs.try_acquire("d", false));
}

TEST(WaitOrCancel, EndsAtOnceOnAStop) {
  StopSender sender(false);
  auto rx = sender.subscribe();
  EXPECT_FALSE(wait_or_cancel(10ms, rx));
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    sender.send(true);
  });
  const auto begin = std::chrono::steady_clock::now();
  // The stop comes about 50 ms into a 60 s wait. The 10 s bound leaves room for a slow machine and
  // still tells an interrupted wait from one that ran out.
  EXPECT_TRUE(wait_or_cancel(60s, rx));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  later.join();
  // A wait that looked for a change alone would miss a stop sent before it began, sit out the 60 s
  // and return false.
  EXPECT_TRUE(wait_or_cancel(60s, rx));  // already true
}

using loop_test::CLAIM;
using loop_test::LoopTest;

TEST_F(LoopTest, StartupRefusesWithoutRuntimeId) {
  auto o = options();
  o.runtime_id.clear();
  EXPECT_EQ(worker::run(o, stop_.subscribe()).error(), "api client and runtime_id required");
  EXPECT_TRUE(cloud_.requests().empty());
}

// With once, the result is that of the single claim: an empty queue or a completed task is a
// success, a failed claim or task an error. The shutdown is the same in all five cases:
// going-offline heartbeat sent, task_active cleared.
TEST_F(LoopTest, OnceEndsAfterItsOneClaim) {
  struct Case {
    std::string what;
    std::function<std::string()> setup;  // the task id, if any
    std::optional<std::string> error;    // a part of it
    std::string out;
    std::string cloud_status;
  };
  const std::vector<Case> cases{
      {"empty queue", [] { return std::string(); }, std::nullopt, "queue empty\n", ""},
      {"claim fails",
       [this] {
         cloud_.force_reply("POST", CLAIM, 500, "");
         return std::string();
       },
       "claim: POST /agent-runtime/v1/tasks/claim: status 500", "", ""},
      {"task fails", [this] { return enqueue("doc-1", "fake:exit", "chat"); }, "", "", "failed"},
      {"no document", [this] { return enqueue("   ", "hello", "chat"); }, "task has no document_id", "",
       "failed"},
      {"task succeeds", [this] { return enqueue("doc-1", "hello", "answer_comment"); }, std::nullopt, "",
       "completed"},
  };
  for (const auto& c : cases) {
    // The cases share one cloud and its log, so without this an earlier case's going-offline
    // heartbeat could satisfy went_offline() here.
    cloud_.clear_log();
    const std::string task_id = c.setup();
    ::testing::internal::CaptureStdout();
    const auto result = worker::run(options(true), stop_.subscribe());
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.error) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_THAT(result.error(), HasSubstr(*c.error)) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    }
    if (!c.out.empty()) {
      EXPECT_EQ(out, c.out) << c.what;
    }
    if (!task_id.empty()) {
      EXPECT_EQ(cloud_.task(task_id)->status, c.cloud_status) << c.what;
      EXPECT_EQ(completions(task_id), 1u) << c.what;
    }
    EXPECT_TRUE(went_offline()) << c.what;
    EXPECT_FALSE(config::load()->task_active) << c.what;
  }
}

// In the table above, a task with a blank document is still completed as failed. Here the claim
// reply is routed by hand and carries no claim token: the error is the same, but neither a start
// nor a completion may go out.
TEST_F(LoopTest, BlankDocumentWithoutClaimTokenSendsNothing) {
  cloud_.route("POST", CLAIM, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"task_id":"task_1","document_id":"  ","status":"claimed","prompt":"x","claim_token":""})",
        "application/json");
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(worker::run(options(true), stop_.subscribe()).error(), "task has no document_id");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("has no document_id; skipping\n"));
  EXPECT_EQ(count("POST", "/agent-runtime/v1/tasks/[^/]+/(start|complete)"), 0u);
}

TEST_F(LoopTest, ClaimFailuresBackOffAndAClaimReplyResetsIt) {
  // Six failures double the wait from 1 s to 16 s and then meet the 30 s cap. The seventh claim
  // finds the queue empty, which counts as a reply, so the 3 s poll wait follows and the back-off
  // starts over.
  for (int i = 0; i < 6; ++i) cloud_.force_reply("POST", CLAIM, 500, "");
  on_wait([this](std::size_t n, std::chrono::nanoseconds) {
    if (n == 7) {  // the poll wait after the queue was found empty
      // Forced from inside the wait, both replies hit the next turn, where heartbeat and claim
      // fail together. The eighth wait is then 1 s; without the reset it would be 30 s again.
      cloud_.force_reply("POST", HEARTBEAT, 500, R"({"error":"down"})");
      cloud_.force_reply("POST", CLAIM, 500, "");
    }
    return n == 8;
  });
  testing::internal::CaptureStderr();
  EXPECT_TRUE(worker::run(options(), stop_.subscribe()));
  const std::string err = testing::internal::GetCapturedStderr();
  // A failed heartbeat neither waits nor grows the back-off.
  EXPECT_THAT(waits_, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 3s, 1s));
  EXPECT_THAT(err,
              HasSubstr("worker: claim failed (will retry): POST /agent-runtime/v1/tasks/claim: status 500"));
  EXPECT_THAT(err, HasSubstr("worker: heartbeat failed (will retry): "));
  // The heartbeat's path contains the runtime id, so the id has to be taken out of the error text
  // before it is printed.
  EXPECT_THAT(err, Not(HasSubstr(runtime_id_)));
  EXPECT_TRUE(went_offline());
}

TEST_F(LoopTest, UnauthorizedClaimReloadsCredentials) {
  // The state holds a newer sign-in than the one the loop was started with.
  secret::TOKEN_STORE.put(std::make_shared<secret::MemoryStore>());
  // A second sign-in on the same cloud. session_ keeps the tokens the loop's client starts with,
  // so the Authorization headers below show which of the two a claim used.
  const auto newer = fake_cloud::sign_in_state(cloud_);
  ASSERT_TRUE(newer.stored);
  cloud_.force_reply("POST", CLAIM, 401, R"({"error":"unauthorized"})");
  on_wait([](std::size_t n, std::chrono::nanoseconds) { return n == 2; });
  auto o = options();
  // A poll of zero is replaced by the default, which shows as 3 s in waits_, so the loop does not
  // spin.
  o.poll = 0s;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(worker::run(o, stop_.subscribe()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("worker: claim failed (will retry): POST /agent-runtime/v1/tasks/claim: "
                             "unauthorized\nworker: reloaded access credentials\n"));
  EXPECT_THAT(waits_, ElementsAre(1s, 3s));  // the back-off, then the default poll
  const auto claims = cloud_.requests("POST", CLAIM);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].header("Authorization"), "Bearer " + session_.access_token);
  EXPECT_EQ(claims[1].header("Authorization"), "Bearer " + newer.session.access_token);
}

// An agent that cannot be resolved at start-up does not end a loop without once. It retries with
// back-off and holds back further heartbeats and claims meanwhile, as a claimed task would have no
// harness to run it.
TEST_F(LoopTest, DeferredAgentResolveSendsNothingUntilItResolves) {
  ASSERT_TRUE(config::update([](config::State& s) {
    for (const char* id : {"claude_code", "codex", "gemini_cli", "grok_build"})
      s.agents_overrides[id].enabled = false;
  }));
  on_wait([this](std::size_t n, std::chrono::nanoseconds) {
    if (n == 1) {
      EXPECT_EQ(count("POST", HEARTBEAT), 1u);  // the start-up one only
      EXPECT_EQ(count("POST", CLAIM), 0u);
      // Changed inside the wait, the state file is ready for the next turn, which resolves an
      // agent, claims once, finds the queue empty and waits the 3 s poll.
      EXPECT_TRUE(config::update([](config::State& s) { s.agents_overrides.clear(); }));
    }
    return n == 2;
  });
  auto o = options();
  o.acp_cmd.clear();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(worker::run(o, stop_.subscribe()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("worker: agent resolve deferred: all product agents are disabled; re-enable one "
                             "with: quillory-desktop agent set <id> --enabled true\n"));
  EXPECT_THAT(err, HasSubstr("worker: agent resolve failed (will retry): all product agents are disabled"));
  EXPECT_THAT(err, HasSubstr("worker: agent resolve ok\n"));
  EXPECT_THAT(waits_, ElementsAre(1s, 3s));
  EXPECT_EQ(count("POST", CLAIM), 1u);

  // With once, an agent that cannot be resolved ends the loop before anything is sent.
  ASSERT_TRUE(config::update([](config::State& s) {
    for (const char* id : {"claude_code", "codex", "gemini_cli", "grok_build"})
      s.agents_overrides[id].enabled = false;
  }));
  cloud_.clear_log();
  auto once = options(true);
  once.acp_cmd.clear();
  EXPECT_THAT(worker::run(once, stop_.subscribe()).error(), HasSubstr("all product agents are disabled"));
  EXPECT_TRUE(cloud_.requests().empty());
}

// The fake:never turns last until they are stopped, so two of them fill max_tasks. The loop must
// then leave the third task in the queue, where it stays claimable, instead of claiming it without
// a slot, and still send its heartbeats.
TEST_F(LoopTest, FullLoopHeartbeatsWithoutClaiming) {
  const auto a = enqueue("doc-a", "fake:never", "answer_comment");
  const auto b = enqueue("doc-b", "fake:never", "answer_comment");
  const auto c = enqueue("doc-c", "hello", "answer_comment");
  std::size_t beats_at_wait = 0;
  on_wait([&](std::size_t, std::chrono::nanoseconds) {
    // Counted inside the wait, because the shutdown sends a going-offline heartbeat that would
    // raise the number.
    beats_at_wait = count("POST", HEARTBEAT);
    return true;
  });
  auto o = options();
  o.max_tasks = 2;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(worker::run(o, stop_.subscribe()));
  (void)testing::internal::GetCapturedStdout();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_THAT(waits_, ElementsAre(3s));
  EXPECT_EQ(count("POST", CLAIM), 2u);
  EXPECT_GE(beats_at_wait, 3u);  // start-up and every turn
  EXPECT_EQ(cloud_.task(c)->status, "queued");
  // The stop ended both running turns, each completed once, before the runtime went offline.
  for (const auto& id : {a, b}) {
    EXPECT_EQ(cloud_.task(id)->status, "failed");
    EXPECT_EQ(completions(id), 1u);
  }
  EXPECT_TRUE(went_offline());
}

TEST_F(LoopTest, AFullLoopClaimsAgainAsSoonAsARunEnds) {
  const auto first = enqueue("doc-1", "hello", "answer_comment");
  const auto second = enqueue("doc-2", "hello", "answer_comment");
  auto o = options();
  // A loop that slept through the end of the first run would claim the second task after 60 s,
  // past the 40 s limit below. Passing therefore shows that the end of a run wakes the wait.
  o.poll = 60s;
  o.max_tasks = 1;
  std::expected<void, std::string> result;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread loop([&] { result = worker::run(o, stop_.subscribe()); });
  // The freed slot is taken when the first run ends, not after the rest of a 60 s poll.
  EXPECT_TRUE(eventually([&] { return completions(first) == 1 && completions(second) == 1; }, 40s));
  stop_.send(true);
  loop.join();
  (void)testing::internal::GetCapturedStdout();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result);
  EXPECT_EQ(cloud_.task(first)->status, "completed");
  EXPECT_EQ(cloud_.task(second)->status, "completed");
}

// The update writes, the other three tasks read. On doc-1 the update is in flight when the answer
// is claimed, so the answer is refused; on doc-2 the two readers run side by side.
TEST_F(LoopTest, ReservationsKeepWritersAloneAndLetReadersShare) {
  const auto update = enqueue("doc-1", "fake:never", "update_document");
  // The blanks do not make this another document: ids are reserved trimmed, or this task would run
  // beside the update.
  const auto answer = enqueue(" doc-1 ", "hello", "answer_comment");
  const auto reader1 = enqueue("doc-2", "fake:never", "answer_comment");
  const auto reader2 = enqueue("doc-2", "fake:never", "chat");
  on_wait([&](std::size_t, std::chrono::nanoseconds) {
    EXPECT_TRUE(eventually([&] { return starts(update) + starts(reader1) + starts(reader2) == 3; }));
    return true;
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(worker::run(options(), stop_.subscribe()));
  (void)testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  const auto refused = cloud_.task(answer);
  EXPECT_EQ(refused->status, "failed");
  // The cloud gets a general message. The conflict is told on stderr, with "(id)" in place of the
  // document's id.
  EXPECT_EQ(refused->error_message, "agent execution failed");
  EXPECT_EQ(starts(answer), 0u);
  EXPECT_EQ(completions(answer), 1u);
  EXPECT_THAT(err,
              HasSubstr(": document (id) already has a conflicting agent turn in flight on this runtime\n"));
  EXPECT_THAT(err, Not(HasSubstr("doc-1")));
  for (const auto& id : {update, reader1, reader2}) EXPECT_EQ(completions(id), 1u);
}

// A document stays reserved until its turn's outcome is out: while the cloud holds the first update's
// outcome, a task on another document takes the slot that turn gave back, and a second update of the same
// document is failed at once as conflicting and never runs, so it cannot reach the cloud before the first.
TEST_F(LoopTest, ADocumentStaysReservedUntilItsOutcomeIsOut) {
  fake_cloud::HeldCompletions held(cloud_);
  const auto first = enqueue("doc-1", "hello", "update_document");
  auto o = options();
  o.poll = 50ms;
  o.max_tasks = 1;
  std::expected<void, std::string> result;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread loop([&] { result = worker::run(o, stop_.subscribe()); });
  // Returns once the completion request has reached the cloud, which is before its answer, since
  // held keeps the answers back.
  const auto arrived = [&](const std::string& id) {
    return cloud_.wait_for_arrivals("POST", "/agent-runtime/v1/tasks/" + id + "/complete", 1, 30s);
  };
  EXPECT_TRUE(arrived(first));
  const auto other = enqueue("doc-2", "hello", "answer_comment");
  EXPECT_TRUE(arrived(other)) << "the slot of a turn that is over was not given back";
  // Queued after the other task's outcome arrived, so the slot has already been handed on once.
  // What stands in this task's way is the reservation of doc-1, whose first outcome is still
  // unanswered. The completion that arrives reports the refusal.
  const auto second = enqueue("doc-1", "hello", "update_document");
  EXPECT_TRUE(arrived(second));
  held.release();
  EXPECT_TRUE(eventually([&] { return held.answered().size() == 3; }, 30s));
  stop_.send(true);
  loop.join();
  (void)testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result);
  EXPECT_EQ(starts(second), 0u) << "the second update ran while the first outcome was on its way";
  EXPECT_THAT(err,
              HasSubstr(": document (id) already has a conflicting agent turn in flight on this runtime\n"));
  const auto sent = cloud_.requests("POST", "/agent-runtime/v1/tasks/" + second + "/complete");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent.front().body).value("status", ""), "failed");
}

TEST_F(LoopTest, StopAlreadyRequestedOnlyGoesOffline) {
  stop_.send(true);
  enqueue("doc-1", "hello", "chat");
  EXPECT_TRUE(worker::run(options(), stop_.subscribe()));
  EXPECT_EQ(count("POST", CLAIM), 0u);
  // This one heartbeat is the going-offline one, so a stop that is already set skips the start-up
  // heartbeat too.
  EXPECT_EQ(count("POST", HEARTBEAT), 1u);
  EXPECT_TRUE(went_offline());
  EXPECT_FALSE(config::load()->task_active);
}

TEST_F(LoopTest, StopDuringPollEndsTheWaitAfterRunningTasks) {
  const auto task = enqueue("doc-1", "fake:never", "answer_comment");
  auto o = options();
  o.poll = 60s;
  std::expected<void, std::string> result;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread loop([&] { result = worker::run(o, stop_.subscribe()); });
  // Claimed and started, then an empty claim: the loop is in its poll wait.
  EXPECT_TRUE(eventually([&] { return starts(task) == 1 && count("POST", CLAIM) == 2; }));
  EXPECT_TRUE(config::load()->task_active);
  const auto begin = std::chrono::steady_clock::now();
  stop_.send(true);
  loop.join();
  (void)testing::internal::GetCapturedStdout();
  (void)testing::internal::GetCapturedStderr();
  // The stop has to end both the 60 s poll and a turn that would not finish by itself; 15 s is far
  // below either.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
  EXPECT_TRUE(result);
  // The task's one completion comes before the going-offline heartbeat.
  const auto log = cloud_.requests();
  // The start values make a missing entry fail the test. Without a completion, completed_at stays
  // past the end of the log; without a going-offline heartbeat, offline_at stays 0. The comparison
  // below is false either way.
  std::size_t completed_at = log.size(), offline_at = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].path.ends_with("/complete")) completed_at = i;
    if (log[i].path.ends_with("/heartbeat") && json::parse(log[i].body).value("going_offline", false))
      offline_at = i;
  }
  EXPECT_LT(completed_at, offline_at);
  EXPECT_EQ(completions(task), 1u);
  EXPECT_FALSE(config::load()->task_active);
}

// A claim request counts for a quit while it is in flight and not a moment longer: the idle poll after an
// empty claim must not hold a quit that waits for claims.
TEST_F(LoopTest, AClaimRequestCountsForAQuitOnlyWhileInFlight) {
  cloud_.set_reply_delay("POST", CLAIM, 500ms);
  // Stays unset if the hook does not run, so the check after the join tells that apart from a
  // claim that was answered.
  std::optional<bool> during_poll;
  on_wait([&](std::size_t, std::chrono::nanoseconds) {
    during_poll = claims_unanswered();
    return true;
  });
  std::thread loop([&] { (void)worker::run(options(), stop_.subscribe()); });
  ASSERT_TRUE(cloud_.wait_for_arrivals("POST", CLAIM, 1, 20s));
  EXPECT_TRUE(claims_unanswered());
  loop.join();
  EXPECT_EQ(during_poll, std::optional<bool>(false));
  EXPECT_FALSE(claims_unanswered());
}

// A quit that can wait no longer for the loop's claim request, at its bound or at a second signal, cancels
// it: the loop ends long before the cloud answers.
TEST_F(LoopTest, AQuitGivesUpAClaimRequestItCanWaitForNoLonger) {
  struct Case {
    std::string what;
    bool second_signal;
    std::chrono::milliseconds wait;
  };
  const std::vector<Case> cases{{"the bound", false, 300ms}, {"a second signal", true, 60s}};
  cloud_.set_reply_delay("POST", CLAIM, 10s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A sender keeps its value, so after the first case a shared one would stop the second loop
    // before it claimed.
    StopSender stop(false);
    std::thread loop([&] { (void)worker::run(options(), stop.subscribe()); });
    ASSERT_TRUE(cloud_.wait_for_arrivals("POST", CLAIM, i + 1, 20s)) << c.what;
    stop.send(true);
    if (c.second_signal) hurry_completions(true);
    testing::internal::CaptureStderr();
    // The stop alone leaves the claim request running; giving it up is decided here. In the first
    // case 300 ms run out, in the second the hurry cuts a 60 s wait short. False means a claim was
    // still unanswered.
    const bool none_left = wait_for_claim_requests(run_clock::Deadline(c.wait));
    loop.join();
    (void)testing::internal::GetCapturedStderr();
    hurry_completions(false);
    EXPECT_FALSE(none_left) << c.what;
    // The request did arrive, but the log stays empty because the loop ended before the 10 s reply
    // delay was over.
    EXPECT_TRUE(cloud_.requests("POST", CLAIM).empty()) << c.what << ": the loop waited for the cloud";
    EXPECT_FALSE(claims_unanswered()) << c.what;
  }
}

TEST_F(LoopTest, TasksGetTheMcpAddressOfABaseWithTrailingSlashes) {
  // The harness logs what the worker sends it.
  const fs::path log = root_ / "agent-input.log";
  const fs::path logged = make_dir("logged");
  // The wrapper copies its stdin to the log with tee and pipes it on to the scripted agent, so the
  // exchange runs as usual while the worker's messages can be read afterwards.
  write_file(logged / "gemini", "#!/bin/sh\ntee -a '" + log.string() + "' | '" + FAKE_AGENT + "' \"$@\"\n");
  fs::permissions(logged / "gemini", fs::perms::owner_all);
  enqueue("doc-1", "hello", "answer_comment");
  auto o = options(true);
  // Appending "/mcp" to this base as it stands would put three slashes in a row; the harness must
  // be given one.
  o.api = runtimeapi::Client::make(cloud_.base_url() + "//", session_.access_token);
  o.acp_cmd = {(logged / "gemini").string()};
  o.acp_idle = 0s;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(worker::run(o, stop_.subscribe()));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_THAT(read_file(log), HasSubstr("\"url\":\"" + cloud_.base_url() + "/mcp\""));
}

}  // namespace
}  // namespace quillory::worker
