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

const std::string CLAIM = "/agent-runtime/v1/tasks/claim";
const std::string HEARTBEAT = "/agent-runtime/v1/runtimes/[^/]+/heartbeat";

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
  EXPECT_TRUE(wait_or_cancel(60s, rx));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  later.join();
  EXPECT_TRUE(wait_or_cancel(60s, rx));  // already true
}

class LoopTest : public testing_world::RunWorld {
 protected:
  void TearDown() override {
    set_wait_hook_for_tests({});
    RunWorld::TearDown();
  }

  Options options(bool once = false) {
    Options o;
    o.api = runtimeapi::Client::make(cloud_.base_url(), session_.access_token);
    o.runtime_id = runtime_id_;
    o.acp_cmd = {(bin_ / "gemini").string(), "--acp"};
    o.cwd = workspace_.string();
    o.access_token = session_.access_token;
    o.poll = 3s;
    o.once = once;
    return o;
  }

  // Every wait is recorded and answered by `answer` (its 1-based number, its duration) at once; true
  // stands for a stop that arrives during the wait, which the tasks see too.
  void on_wait(std::function<bool(std::size_t, std::chrono::nanoseconds)> answer) {
    set_wait_hook_for_tests([this, answer](std::chrono::nanoseconds d) -> std::optional<bool> {
      waits_.push_back(d);
      const bool stop = answer(waits_.size(), d);
      if (stop) stop_.send(true);
      return stop;
    });
  }

  std::string enqueue(const std::string& document, const std::string& prompt, const std::string& kind) {
    return cloud_.enqueue_task(document, prompt, {{"runtime_id", runtime_id_}, {"kind", kind}});
  }

  std::size_t count(std::string_view method, const std::string& pattern) const {
    std::size_t n = 0;
    const std::regex re(pattern);
    for (const auto& r : cloud_.requests())
      if (r.method == method && std::regex_match(r.path, re)) ++n;
    return n;
  }
  std::size_t starts(const std::string& task_id) const {
    return cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/start").size();
  }
  // A task claimed as the loop would and registered as its run would, still open: its id and token
  // (empty when the claim failed).
  std::pair<std::string, std::string> open_claim(const std::string& document) {
    const auto client = runtimeapi::Client::make(cloud_.base_url(), session_.access_token);
    const auto id = enqueue(document, "hello", "chat");
    auto claimed = client.do_json<runtimeapi::Task>("POST", CLAIM, json{{"runtime_id", runtime_id_}});
    if (!claimed || !claimed->value || !claimed->value->claim_token) return {};
    register_active_claim(client, runtime_id_, id, *claimed->value->claim_token, document);
    return {id, *claimed->value->claim_token};
  }

  std::size_t completions(const std::string& task_id) const {
    return cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/complete").size();
  }
  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The last heartbeat said the runtime goes offline.
  bool went_offline() const {
    const auto beats = cloud_.requests("POST", "/agent-runtime/v1/runtimes/" + runtime_id_ + "/heartbeat");
    return !beats.empty() && json::parse(beats.back().body).value("going_offline", false);
  }

  Waits waits_;
};

TEST_F(LoopTest, StartupRefusesWithoutRuntimeId) {
  auto o = options();
  o.runtime_id.clear();
  EXPECT_EQ(worker::run(o, stop_.subscribe()).error(), "api client and runtime_id required");
  EXPECT_TRUE(cloud_.requests().empty());
}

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
  for (int i = 0; i < 6; ++i) cloud_.force_reply("POST", CLAIM, 500, "");
  on_wait([this](std::size_t n, std::chrono::nanoseconds) {
    if (n == 7) {  // the poll wait after the queue was found empty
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
  EXPECT_THAT(err, Not(HasSubstr(runtime_id_)));
  EXPECT_TRUE(went_offline());
}

TEST_F(LoopTest, UnauthorizedClaimReloadsCredentials) {
  // The state holds a newer sign-in than the one the loop was started with.
  secret::TOKEN_STORE.put(std::make_shared<secret::MemoryStore>());
  const auto newer = fake_cloud::sign_in_state(cloud_);
  ASSERT_TRUE(newer.stored);
  cloud_.force_reply("POST", CLAIM, 401, R"({"error":"unauthorized"})");
  on_wait([](std::size_t n, std::chrono::nanoseconds) { return n == 2; });
  auto o = options();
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

TEST_F(LoopTest, DeferredAgentResolveSendsNothingUntilItResolves) {
  ASSERT_TRUE(config::update([](config::State& s) {
    for (const char* id : {"claude_code", "codex", "gemini_cli", "grok_build"})
      s.agents_overrides[id].enabled = false;
  }));
  on_wait([this](std::size_t n, std::chrono::nanoseconds) {
    if (n == 1) {
      EXPECT_EQ(count("POST", HEARTBEAT), 1u);  // the start-up one only
      EXPECT_EQ(count("POST", CLAIM), 0u);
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

TEST_F(LoopTest, FullLoopHeartbeatsWithoutClaiming) {
  const auto a = enqueue("doc-a", "fake:never", "answer_comment");
  const auto b = enqueue("doc-b", "fake:never", "answer_comment");
  const auto c = enqueue("doc-c", "hello", "answer_comment");
  std::size_t beats_at_wait = 0;
  on_wait([&](std::size_t, std::chrono::nanoseconds) {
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

TEST_F(LoopTest, ReservationsKeepWritersAloneAndLetReadersShare) {
  const auto update = enqueue("doc-1", "fake:never", "update_document");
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
  const auto arrived = [&](const std::string& id) {
    return cloud_.wait_for_arrivals("POST", "/agent-runtime/v1/tasks/" + id + "/complete", 1, 30s);
  };
  EXPECT_TRUE(arrived(first));
  const auto other = enqueue("doc-2", "hello", "answer_comment");
  EXPECT_TRUE(arrived(other)) << "the slot of a turn that is over was not given back";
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
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
  EXPECT_TRUE(result);
  // The task's one completion comes before the going-offline heartbeat.
  const auto log = cloud_.requests();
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
    StopSender stop(false);
    std::thread loop([&] { (void)worker::run(options(), stop.subscribe()); });
    ASSERT_TRUE(cloud_.wait_for_arrivals("POST", CLAIM, i + 1, 20s)) << c.what;
    stop.send(true);
    if (c.second_signal) hurry_completions(true);
    testing::internal::CaptureStderr();
    const bool none_left = wait_for_claim_requests(std::chrono::steady_clock::now() + c.wait);
    loop.join();
    (void)testing::internal::GetCapturedStderr();
    hurry_completions(false);
    EXPECT_FALSE(none_left) << c.what;
    EXPECT_TRUE(cloud_.requests("POST", CLAIM).empty()) << c.what << ": the loop waited for the cloud";
    EXPECT_FALSE(claims_unanswered()) << c.what;
  }
}

TEST_F(LoopTest, DrainReloadsATokenRetiredSinceTheClaim) {
  const auto [id, token] = open_claim("doc-1");
  ASSERT_FALSE(token.empty());
  // The claim's token has expired and the state holds the sign-in that replaced it.
  cloud_.expire_access_tokens();
  secret::TOKEN_STORE.put(std::make_shared<secret::MemoryStore>());
  ASSERT_TRUE(fake_cloud::sign_in_state(cloud_).stored);
  testing::internal::CaptureStderr();
  fail_open_claims_and_wait();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, Not(HasSubstr("complete failed"))) << err;
  EXPECT_EQ(cloud_.task(id)->status, "failed");
  EXPECT_EQ(completions(id), 2u);  // refused with the retired token, then sent with the reloaded one
}

TEST_F(LoopTest, TasksGetTheMcpAddressOfABaseWithTrailingSlashes) {
  // The harness logs what the worker sends it.
  const fs::path log = root_ / "agent-input.log";
  const fs::path logged = make_dir("logged");
  write_file(logged / "gemini", "#!/bin/sh\ntee -a '" + log.string() + "' | '" + FAKE_AGENT + "' \"$@\"\n");
  fs::permissions(logged / "gemini", fs::perms::owner_all);
  enqueue("doc-1", "hello", "answer_comment");
  auto o = options(true);
  o.api = runtimeapi::Client::make(cloud_.base_url() + "//", session_.access_token);
  o.acp_cmd = {(logged / "gemini").string()};
  o.acp_idle = 0s;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(worker::run(o, stop_.subscribe()));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_THAT(read_file(log), HasSubstr("\"url\":\"" + cloud_.base_url() + "/mcp\""));
}

// A failure the cloud refuses for a passing fault is sent again as a run's completion would be; one it
// refuses for good is given up with a line.
TEST_F(LoopTest, DrainFailsEveryOpenClaimOnce) {
  struct Case {
    int status;
    std::size_t failed, sends_of_refused;
    bool line;
  };
  for (const auto& c : {Case{503, 2, 2, false}, Case{500, 2, 2, false}, Case{400, 1, 1, true}}) {
    const std::string what = std::to_string(c.status);
    std::vector<std::string> ids;
    for (const char* doc : {"doc-1", "doc-2"}) {
      const auto [id, token] = open_claim(doc);
      ASSERT_FALSE(token.empty()) << what;
      ids.push_back(id);
    }
    cloud_.force_reply("POST", "/agent-runtime/v1/tasks/[^/]+/complete", c.status, R"({"error":"down"})");
    testing::internal::CaptureStderr();
    fail_open_claims_and_wait();
    fail_open_claims_and_wait();  // nothing left
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("worker: fail_active_claim complete failed for ") != std::string::npos, c.line)
        << what << err;
    std::size_t failed = 0, most_sends = 0;
    for (const auto& id : ids) {
      most_sends = std::max(most_sends, completions(id));
      const auto task = cloud_.task(id);
      if (task->status == "failed") {
        ++failed;
        EXPECT_EQ(task->error_message, "agent execution failed") << what;
      }
      EXPECT_FALSE(take_complete_right(id, task->claim_token)) << what;
    }
    EXPECT_EQ(failed, c.failed) << what;
    EXPECT_EQ(most_sends, c.sends_of_refused) << what;
    auto table = active_claims_map();
    EXPECT_TRUE(!table.map || table.map->empty()) << what;
  }
}

// After a second stop signal a completion the cloud refuses is sent once more at once, not after the
// resend's pause, and then given up: the user asked to end sooner.
TEST_F(LoopTest, AHurriedCompletionIsResentOnceAtOnce) {
  const auto [id, token] = open_claim("doc-1");
  ASSERT_FALSE(token.empty());
  for (int i = 0; i < 3; ++i)
    cloud_.force_reply("POST", "/agent-runtime/v1/tasks/[^/]+/complete", 503, R"({"error":"busy"})");
  hurry_completions(true);
  const auto right = take_complete_right(id, token);
  ASSERT_TRUE(right);
  const auto done = complete_claim(right, runtimeapi::Client::make(cloud_.base_url(), session_.access_token),
                                   runtime_id_, "completed", json::object(), "");
  hurry_completions(false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().status, 503);
  EXPECT_EQ(completions(id), 2u);
}

// An outcome refused for its sign-in (another program refreshed it, and the cloud takes only the newest
// token) is sent again with the newest one each time, for as long as the sign-in stands: a newer token at
// once, the same one after a pause, past the few resends of a passing fault, since the token the cloud takes
// may still be on its way; a sign-out ends it with a line.
TEST_F(LoopTest, AnOutcomeRefusedForItsSignInIsSentAgainWithEachNewerOne) {
  struct Case {
    std::string name;
    int refusals;
    enum class Reload { newer, same, signed_out } reload;
    bool delivered;
    std::size_t sends;
  };
  for (const auto& c : {Case{"a newer token each time", 4, Case::Reload::newer, true, 5},
                        Case{"no newer token yet", 2, Case::Reload::same, true, 3},
                        Case{"no newer token for a while", 4, Case::Reload::same, true, 5},
                        Case{"signed out", 2, Case::Reload::signed_out, false, 1}}) {
    const auto [id, token] = open_claim("doc-" + std::to_string(c.sends));
    ASSERT_FALSE(token.empty()) << c.name;
    for (int i = 0; i < c.refusals; ++i)
      cloud_.force_reply("POST", "/agent-runtime/v1/tasks/[^/]+/complete", 401,
                         R"({"error":"unauthorized"})");
    const ReloadClient reload = [&](std::string_view refused) -> std::optional<runtimeapi::Client> {
      if (c.reload == Case::Reload::signed_out) return std::nullopt;
      const std::string fresh = c.reload == Case::Reload::newer
                                    ? cloud_.make_session(cloud_.base_url() + "/mcp").access_token
                                    : std::string(refused);
      return runtimeapi::Client::make(cloud_.base_url(), fresh);
    };
    const auto right = take_complete_right(id, token);
    ASSERT_TRUE(right) << c.name;
    testing::internal::CaptureStderr();
    const auto done =
        complete_claim(right, runtimeapi::Client::make(cloud_.base_url(), session_.access_token), runtime_id_,
                       "completed", json::object(), "", reload);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(done.has_value(), c.delivered) << c.name << ": " << (done ? "" : done.error().text());
    EXPECT_EQ(completions(id), c.sends) << c.name;
    EXPECT_EQ(cloud_.task(id)->status, c.delivered ? "completed" : "claimed") << c.name;
    EXPECT_EQ(err.find("was not delivered: signed out") != std::string::npos, !c.delivered) << c.name << err;
  }
}

// A quit's deadline ends an outcome still waiting for a sign-in the cloud takes, with a line, also when the
// quit begins during the outcome's pause: the quit is not held past its bound.
TEST_F(LoopTest, AQuitsDeadlineEndsAnOutcomeWaitingForItsSignIn) {
  const auto [id, token] = open_claim("doc-1");
  ASSERT_FALSE(token.empty());
  for (int i = 0; i < 10; ++i)
    cloud_.force_reply("POST", "/agent-runtime/v1/tasks/[^/]+/complete", 401, R"({"error":"unauthorized"})");
  const ReloadClient same = [&](std::string_view refused) -> std::optional<runtimeapi::Client> {
    return runtimeapi::Client::make(cloud_.base_url(), std::string(refused));
  };
  const auto right = take_complete_right(id, token);
  ASSERT_TRUE(right);
  std::optional<std::expected<runtimeapi::Task, runtimeapi::RuntimeError>> done;
  testing::internal::CaptureStderr();
  std::thread outcome([&] {
    done = complete_claim(right, runtimeapi::Client::make(cloud_.base_url(), session_.access_token),
                          runtime_id_, "completed", json::object(), "", same);
  });
  // Sent at once, after 1 s and after 2 s more; then its pause is 4 s.
  EXPECT_TRUE(cloud_.wait_for_requests("POST", "/agent-runtime/v1/tasks/" + id + "/complete", 3, 30s));
  const auto quit = std::chrono::steady_clock::now();
  give_up_completions_at(quit + 200ms);
  outcome.join();
  const std::string err = testing::internal::GetCapturedStderr();
  clear_completions_deadline();
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 2s);
  ASSERT_TRUE(done && !*done);
  EXPECT_EQ(completions(id), 3u);
  EXPECT_THAT(err, HasSubstr("was not delivered: its sign-in was still refused when the quit's time for "
                             "outcomes ran out"));
}

// A second stop signal drains the table on a thread of its own while the orderly stop goes on; the stop
// must not end the process before every claim has been failed, whichever of the two sends it.
TEST_F(LoopTest, AStopWaitsForADrainInProgress) {
  std::map<std::string, std::string> tokens;
  for (const char* doc : {"doc-1", "doc-2", "doc-3", "doc-4"}) {
    const auto [id, token] = open_claim(doc);
    ASSERT_FALSE(token.empty());
    tokens[id] = token;
  }
  // A slow cloud: each completion takes 600 ms to answer.
  fake_cloud::SlowCompletions slow(cloud_, 600ms, false);
  std::thread second_signal([] { fail_open_claims_and_wait(); });
  const auto first = slow.wait_for_a_completion(30s);
  ASSERT_TRUE(first);
  // While its failure is on the way the claim stays in the table, and its task cannot take it back.
  {
    auto table = active_claims_map();
    EXPECT_TRUE(table.map && table.map->contains({*first, tokens[*first]}));
  }
  EXPECT_FALSE(take_complete_right(*first, tokens[*first]));

  fail_open_claims_and_wait();  // the orderly stop
  EXPECT_EQ(slow.answered().size(), 4u) << "the stop returned with failures still unsent";
  second_signal.join();
  auto entered = slow.entered();
  std::sort(entered.begin(), entered.end());
  EXPECT_EQ(std::adjacent_find(entered.begin(), entered.end()), entered.end()) << "a claim failed twice";
  EXPECT_EQ(entered.size(), 4u);
  auto table = active_claims_map();
  EXPECT_TRUE(!table.map || table.map->empty());
}

}  // namespace
}  // namespace quillory::worker
