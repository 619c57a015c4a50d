// Claims, records, credentials and whole runs against the in-process fake cloud with the scripted agent
// standing in for a harness.
#include "worker/worker_run.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/policy_test_support.h"
#include "testing/fake_cloud.h"
#include "worker/worker_resolve.h"
#include "worker/worker_test_support.h"

namespace quillory::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using task_protocol::TaskKind;
using ::testing::HasSubstr;

TEST(ActiveClaims, TheRightIsTakenOnceAndPerClaimToken) {
  EXPECT_FALSE(take_complete_right("never-registered", "ct"));
  const auto client = runtimeapi::Client::make("http://127.0.0.1:9", "tok");
  register_active_claim(client, "rt", "t-1", "ct-old", "doc");
  // The two registrations differ in their claim token alone, so the lookups below can be told
  // apart by nothing else. The second must not replace the first, or taking the right for `ct-old`
  // would fail.
  register_active_claim(client, "rt", "t-1", "ct-new", "doc");
  {
    // The block bounds the life of `right`. While it lives, a second taker is refused but the
    // claim still counts as unanswered; once it is destroyed at the closing brace, the check after
    // the block expects the claim to be gone.
    const auto right = take_complete_right("t-1", "ct-old");
    EXPECT_TRUE(right);
    EXPECT_FALSE(take_complete_right("t-1", "ct-old")) << "taken while its holder sends";
    EXPECT_TRUE(claims_unanswered()) << "on its way, a quit waits for it";
  }
  EXPECT_FALSE(take_complete_right("t-1", "ct-old")) << "sent: gone from the table";
  // A re-issued claim of the same task keeps a right of its own.
  EXPECT_TRUE(take_complete_right("t-1", "ct-new"));
}

TEST(ActiveClaims, FailWithoutTheRightSendsNothing) {
  fake_cloud::FakeCloud cloud;
  const auto session = cloud.make_session(cloud.base_url() + "/mcp");
  const auto client = runtimeapi::Client::make(cloud.base_url(), session.access_token);
  // This claim was never registered, so there is no right to take for it. The client points at a
  // running fake cloud, so an empty request log means that nothing was sent, not that sending
  // failed.
  fail_claimed_task(client, "t-none", "rt", "ct", "doc", "boom");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(ResultRecord, HeadlinesFollowKindReplyAndUpdate) {
  struct Case {
    TaskKind kind;
    std::string reply;
    bool updated;
    std::string headline;
  };
  // The two UpdateDocument rows share the reply `x` and differ only in the updated flag, so it is
  // the flag and not the reply that turns "Update finished" into "Document refreshed".
  for (const auto& c : std::vector<Case>{{TaskKind::Chat, "", false, "Chat finished"},
                                         {TaskKind::Chat, "hi", false, "Agent replied"},
                                         {TaskKind::AnswerComment, "", false, "Reply finished"},
                                         {TaskKind::UpdateDocument, "x", true, "Document refreshed"},
                                         {TaskKind::UpdateDocument, "x", false, "Update finished"},
                                         {TaskKind::CreateDocument, "", false, "Create finished"}})
    EXPECT_EQ(headline_for(c.kind, c.reply, c.updated), c.headline) << c.kind.wire_name();
}

TEST(ResultRecord, KeysAscendingAndOptionalKeysOnlyWhenKnown) {
  runtimeapi::Task task;
  task.document_id = "doc-1";
  // The inputs are given by position, so reordering the fields of RecordInputs would silently
  // change what this test feeds in. The task is passed by address and has to outlive `in`.
  RecordInputs in{
      TaskKind::UpdateDocument, &task, "done", "Fixed", "v2", true, "document_only", "", "end_turn",
      {"update_document"}};
  const auto record = task_result_record(in);
  const std::string text = record.dump();
  std::vector<std::string> keys;
  const auto parsed = json::parse(text);
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(record["headline"], "Document refreshed");
  EXPECT_EQ(record["document_updated"], true);
  EXPECT_EQ(record["document_refreshed"], true);
  EXPECT_EQ(record["version_summary"], "Fixed");
  // A task without a selection is described twice: the `selection` key is left out, while
  // `selection_present` is still written as false. A reader can therefore test the flag without
  // first probing for the optional key.
  EXPECT_FALSE(record.contains("selection"));
  EXPECT_FALSE(record.contains("thread_id"));
  EXPECT_EQ(record["selection_present"], false);
}

TEST(Credentials, LooksLikeAuthError) {
  // Case does not matter, as "token EXPIRED" and "Invalid Grant" show, and a bare status number is
  // enough without the words around it.
  for (std::string_view yes : {"POST /x: status 401", "Unauthorized", "Invalid Grant",
                               "runtimeapi client has no access token", "403", "token EXPIRED"})
    EXPECT_TRUE(looks_like_auth_error(yes)) << yes;
  // "4010" and "1401" both contain 401, but as part of a longer number. "invalid_grant" differs
  // from the accepted "Invalid Grant" by its underscore, so the phrase is matched with its space.
  for (std::string_view no : {"4010", "1401", "invalid_grant", "http: connection refused", ""})
    EXPECT_FALSE(looks_like_auth_error(no)) << no;
}

TEST(LogRedaction, IdsPathsAndLinesAreShortened) {
  const std::string text = redact_log_text(
      "POST /agent-runtime/v1/tasks/task-0123456789abcdef/complete: status 500\nat /home/ann/secret/plan.md");
  // Of the id `task-0123456789abcdef` at least the first eight characters, `task-012`, must
  // survive so that a log line can still be matched to its task, while the full run of digits must
  // not.
  EXPECT_THAT(text, HasSubstr("/agent-runtime/v1/tasks/task-012"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("0123456789abcdef")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("/home/ann")));
  // The input has a line break before "at"; it has to go so that one error cannot spread over
  // several log lines.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(StopSignal, ReceiversSeeSendsTokenAndSenderGone) {
  // Held by pointer so that the sender can be destroyed halfway through while its receiver lives
  // on.
  auto sender = std::make_unique<StopSender>(false);
  auto rx = sender->subscribe();
  EXPECT_FALSE(rx.value());
  EXPECT_EQ(rx.wait_change(10ms), StopReceiver::Wait::timed_out);
  // The thread may send before or after the wait below begins. The wait must therefore report a
  // value that came earlier but was not yet seen, as well as one that arrives while it sleeps.
  std::thread t([&] { sender->send(true); });
  EXPECT_EQ(rx.wait_change(10s), StopReceiver::Wait::changed);
  t.join();
  EXPECT_TRUE(rx.value());
  EXPECT_TRUE(rx.token().stop_requested());
  // The earlier change was already consumed by the previous wait, so the loss of the sender is the
  // only news left, and it must be reported as such instead of running into the ten-second limit.
  sender.reset();
  EXPECT_EQ(rx.wait_change(10s), StopReceiver::Wait::sender_gone);
}

// ---- resolution and locks ----

class ResolveTest : public testing_support::PolicyWorldTest {};

TEST_F(ResolveTest, UnknownProfileIsNamedQuoted) {
  EXPECT_EQ(resolve_task_profile("p9").error(), "unknown agent profile \"p9\"");
}

TEST_F(ResolveTest, WritersLockEveryNestedRootInPathOrder) {
  const auto w = make_dir("w");
  const auto app = make_dir("w/app");
  make_dir("w/app/src");
  make_dir("w/other");
  agent_profiles::AgentProfile outer, inner;
  outer.name = "Outer";
  outer.workspaces = {{w.string()}};
  inner.name = "Inner";
  inner.workspaces = {{app.string()}};

  // Before any task of the outer profile, only the inner root is known.
  auto first = workspace_locks_for(inner, (app / "src").string());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  // Asking for the outer profile's locks also makes its root `w` known. The path `w/other` lies
  // outside `w/app`, so one lock is enough here, but from now on a writer below `w/app` needs the
  // outer lock too.
  auto other = workspace_locks_for(outer, (w / "other").string());
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  auto both = workspace_locks_for(inner, (app / "src").string());
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  // Equality with the earlier results shows that both profiles get the same lock for the same
  // root, which is what makes their writers exclude each other. Taking the parent before the child
  // in every caller keeps two writers from each holding one lock while waiting for the other.
  EXPECT_EQ((*both)[0], (*other)[0]);  // /w first
  EXPECT_EQ((*both)[1], (*first)[0]);

  EXPECT_THAT(workspace_locks_for(inner, (w / "other").string()).error(),
              HasSubstr("is outside the workspace scope of agent \"Inner\""));
  // `w/gone` is outside the inner profile's root as well, yet the error speaks of a missing
  // directory: existence is checked before scope.
  EXPECT_THAT(workspace_locks_for(inner, (w / "gone").string()).error(), HasSubstr("no longer exists"));
}

TEST(Presence, StopAlreadyTrueSendsNothing) {
  fake_cloud::FakeCloud cloud;
  const auto session = cloud.make_session(cloud.base_url() + "/mcp");
  const auto client = runtimeapi::Client::make(cloud.base_url(), session.access_token);
  StopSender stop(true);
  // The sender starts out as true, so the receiver never sees a change. The heartbeat has to look
  // at the current value first, and it reports skipped, not a failure.
  EXPECT_EQ(presence_heartbeat(stop.subscribe(), client, "rt", "/").kind, PresenceHb::Kind::skipped);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(Credentials, StatusTokenNeedsNonDigitNeighbours) {
  struct Case {
    std::string_view text;
    bool found;
  };
  // Only digits join onto the number: brackets and letters on either side still leave 401 standing
  // alone, while one more digit before or after it makes a different number. A text shorter than
  // the token simply does not match.
  for (const auto& c : std::vector<Case>{
           {"401", true}, {"(401)", true}, {"x401y", true}, {"4010", false}, {"1401", false}, {"40", false}})
    EXPECT_EQ(contains_http_status_token(c.text, "401"), c.found) << c.text;
}

// ---- whole runs ----

class RunOneTest : public testing_world::RunWorld {};

// A pattern, not a single path, so that a route or forced reply can be set up for the completion
// before the task's id is known.
const std::string COMPLETE = "/agent-runtime/v1/tasks/[^/]+/complete";

TEST_F(RunOneTest, UpdateRunsEndToEndAndCompletesOnce) {
  // The prompt doubles as the scripted agent's instructions: `fake:update:v2` makes it update the
  // document, and the `v2` comes back below as the result's `version_id`.
  const auto task = claim("please fake:update:v2", {{"kind", "update_document"}});
  ::testing::internal::CaptureStdout();
  const auto error = run_one(inputs(task));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(error) << *error;
  EXPECT_THAT(out, HasSubstr("status=claimed\n"));
  EXPECT_THAT(out, HasSubstr("execution_policy containment=full_user_privileges roots=1 mcp_allow=1\n"));
  EXPECT_THAT(out, HasSubstr("started generation=1\n"));
  const auto stored = cloud_.task(task.task_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "completed");
  EXPECT_EQ(stored->result.value("headline", ""), "Document refreshed");
  EXPECT_EQ(stored->result.value("document_updated", false), true);
  EXPECT_EQ(stored->result.value("version_id", ""), "v2");
  // The session handle stays on this machine: it must be missing from the result sent to the
  // cloud, but present in the local session record checked further down.
  EXPECT_FALSE(stored->result.contains("session_handle"));
  ASSERT_FALSE(stored->progress.empty());
  EXPECT_EQ(stored->progress.front().value("headline", ""), "Starting document update");
  const auto starts = cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task.task_id + "/start");
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task.task_id + "/complete").size(), 1u);
  auto remembered = doc_sessions::get("doc-1");
  // Two separate conditions: the store could be read, and it holds a record for this document.
  // Either can fail without the other.
  ASSERT_TRUE(remembered && *remembered);
  EXPECT_FALSE((*remembered)->session_handle.empty());
  // The run used up the right with its own completion, so a quit that comes later finds nothing to
  // fail and cannot send a second outcome.
  EXPECT_FALSE(take_complete_right(task.task_id, *task.claim_token));
}

// The first heartbeat goes out beside the agent's start: a cloud that holds its reply until the agent runs
// still sees it before every progress post, and the posts still begin with the starting headline.
TEST_F(RunOneTest, TheFirstHeartbeatGoesOutBesideTheAgentsStartAndStillPrecedesTheProgress) {
  const fs::path started = make_dir("marks") / "agent-started";
  // SetUp made this name a symlink to the shared agent. It must be removed first, because writing
  // the script through the link would overwrite the agent itself.
  fs::remove(bin_ / "gemini");
  // The wrapper leaves its mark before the agent says anything, then replaces itself with the real
  // agent, so arguments, pipes and process id are the same as without it.
  script(bin_ / "gemini", ": > '" + started.string() + "'\nexec '" + FAKE_AGENT + "' \"$@\"");
  std::atomic<int> heartbeats{0};
  std::atomic<bool> agent_ran_meanwhile{false};
  std::atomic<std::chrono::steady_clock::rep> first_answered{0};
  cloud_.route("POST", "/agent-runtime/v1/runtimes/[^/]+/heartbeat", [&](const auto&, auto& res) {
    // Only the first heartbeat is held back. If the run waited for its reply before starting the
    // agent, the mark could not appear, the ten seconds would pass and the flag would stay false.
    if (heartbeats++ == 0) {
      agent_ran_meanwhile = testing_world::wait_until([&] { return fs::exists(started); }, 10s);
      first_answered = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    // Each heartbeat is answered with an error, and the run must still complete: a failed
    // heartbeat does not fail the task.
    res.status = 500;
  });
  const auto task = claim("hello", {{"kind", "answer_comment"}});
  const auto error = run(inputs(task));
  ASSERT_FALSE(error) << *error;
  EXPECT_TRUE(agent_ran_meanwhile) << "the agent waited for the first heartbeat";
  const auto posts = cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task.task_id + "/progress");
  ASSERT_FALSE(posts.empty());
  for (const auto& post : posts)
    EXPECT_GT(post.received_at.time_since_epoch().count(), first_answered.load())
        << "a progress post reached the cloud before the first heartbeat was answered";
  EXPECT_EQ(cloud_.task(task.task_id)->progress.front().value("headline", ""), "Starting comment reply");
  EXPECT_EQ(cloud_.task(task.task_id)->status, "completed");
  EXPECT_EQ(count(task.task_id, "complete"), 1u);
}

// The session record is durable before the completion is sent, however long its write takes: here another
// process holds the store's lock from the first heartbeat until the provenance heartbeat has reached the
// cloud, and the store holds many documents, so the record is still being written well after that
// heartbeat is answered, and the completion must wait for it.
TEST_F(RunOneTest, TheSessionRecordIsDurableBeforeTheCompletionIsSent) {
  const auto store = doc_sessions::store_path();
  ASSERT_TRUE(store) << store.error();
  // A store of many documents, whose rewrite takes a while.
  doc_sessions::StoreFile many;
  for (int i = 0; i < 300; ++i) {
    doc_sessions::DocumentSessionRecord record;
    record.document_id = "other-" + std::to_string(i);
    record.session_handle = "handle-" + std::to_string(i);
    record.context_refs.cwd = workspace_.string();
    many.sessions[record.document_id] = record;
  }
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // whole store is on disk before the run starts.
  std::ofstream(*store) << doc_sessions::to_file_json(many).dump(2);
  std::mutex mutex;
  // The `_any` variant is needed because only it can wait with a stop token.
  std::condition_variable_any released;
  int held = -1;  // the store's lock file, locked as another process would
  // Called from the heartbeat route and from the deadline thread, in either order. The -1 makes
  // the second call harmless, and closing the descriptor is what drops the lock.
  const auto release = [&] {
    std::lock_guard lock(mutex);
    if (held < 0) return;
    ::close(held);
    held = -1;
    released.notify_all();
  };
  // A safety net only: the run would wait for the record for ever if nothing let it go.
  std::jthread deadline([&](std::stop_token stop) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, stop, 30s, [] { return false; });
    // `release` locks the same mutex, which is not recursive, so keeping it here would deadlock.
    lock.unlock();
    release();
  });
  std::atomic<int> heartbeats{0};
  cloud_.route("POST", "/agent-runtime/v1/runtimes/[^/]+/heartbeat", [&](const auto& req, auto& res) {
    if (json::parse(req.body).contains("provenance")) {
      release();
    } else if (heartbeats++ == 0) {
      std::lock_guard lock(mutex);
      // A flock belongs to the open file, not to the process, so this separate open blocks the
      // store just as another process would. O_CLOEXEC matters: an agent that inherited the
      // descriptor would keep the lock held after `release` closes it here.
      held = ::open((store->string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (held >= 0 && ::flock(held, LOCK_EX) != 0) {
        ::close(held);
        held = -1;
      }
    }
    res.status = 500;
  });
  std::optional<std::string> stored_at_completion;
  cloud_.route("POST", COMPLETE, [&](const auto&, auto& res) {
    std::lock_guard lock(mutex);
    // Only the first completion is examined. A later one would find the record on disk in any case
    // and hide a completion that was sent too early.
    if (!stored_at_completion) {
      std::ifstream in(*store);
      stored_at_completion = std::string(std::istreambuf_iterator<char>(in), {});
    }
    res.status = 409;
    res.set_content(R"({"error":"held by the test"})", "application/json");
  });
  const auto task = claim("hello", {{"kind", "answer_comment"}});
  (void)run(inputs(task));
  // Ends the deadline thread's wait early, so that the join at the end of the test does not take
  // the full thirty seconds.
  deadline.request_stop();
  ASSERT_TRUE(stored_at_completion) << "no completion was sent";
  const auto now = doc_sessions::get("doc-1");
  ASSERT_TRUE(now && *now);
  EXPECT_FALSE((*now)->session_handle.empty());
  // Parsing without exceptions turns a missing or half-written store into a non-object, so the
  // handle stays empty and the comparison below fails with its message instead of a throw.
  const auto on_disk = json::parse(*stored_at_completion, nullptr, false);
  std::string handle_on_disk;
  if (on_disk.is_object() && on_disk.contains("sessions") && on_disk["sessions"].contains("doc-1"))
    handle_on_disk = on_disk["sessions"]["doc-1"].value("session_handle", "");
  EXPECT_EQ(handle_on_disk, (*now)->session_handle)
      << "the completion arrived before the session record was on disk";
}

TEST_F(RunOneTest, RefusedBeforeTheTurnSendsAtMostOneFailure) {
  auto task = claim("hello");
  auto no_token = task;
  no_token.claim_token = "";
  EXPECT_EQ(run_one(inputs(no_token)), "task missing claim_token");
  EXPECT_TRUE(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task.task_id + "/complete").empty());

  auto blank = task;
  // A credential of nothing but blanks counts as missing. This time the claim token is valid, so
  // the refusal can be reported to the cloud, which the earlier run could not do.
  blank.mcp_credential = "  \t";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_one(inputs(blank)), "task missing mcp_credential");
  (void)::testing::internal::GetCapturedStdout();
  const auto stored = cloud_.task(task.task_id);
  EXPECT_EQ(stored->status, "failed");
  // The count covers both runs above, and the missing start request shows that the refusal came
  // before the task was started.
  EXPECT_EQ(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task.task_id + "/complete").size(), 1u);
  EXPECT_TRUE(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task.task_id + "/start").empty());
}

TEST_F(RunOneTest, FailedTurnsCompleteAsFailedOnce) {
  struct Case {
    std::string prompt;
    std::chrono::nanoseconds idle;
    std::string error_part;
    std::string cloud_error_part;
    // The default lets the rows that are not refused leave this value out.
    int refused = 0;  // what the cloud answers the completion with, when it refuses it
  };
  for (const auto& c : std::vector<Case>{
           {"fake:exit", 300s, "", ""},
           {"fake:never", 3s, "agent idle timeout: no ACP progress for 3s", "agent idle timeout"},
           // Not delivered: the one line the run's failure makes says so.
           {"fake:exit", 300s, "; its outcome was not delivered: ", "", 400},
       }) {
    const auto task = claim(c.prompt);
    if (c.refused != 0) cloud_.force_reply("POST", COMPLETE, c.refused, R"({"error":"refused"})");
    ::testing::internal::CaptureStdout();
    const auto error = run_one(inputs(task, c.idle));
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(error) << c.prompt;
    EXPECT_THAT(*error, HasSubstr(c.error_part));
    const auto stored = cloud_.task(task.task_id);
    // Both sides must agree: an accepted completion leaves the task failed in the cloud, and a
    // refused one must not.
    EXPECT_EQ(stored->status == "failed", c.refused == 0) << c.prompt << ": " << stored->status;
    EXPECT_THAT(stored->error_message, HasSubstr(c.cloud_error_part));
    // A 400 is final, so even the refused completion is sent once and not repeated, unlike the 503
    // in a later test.
    EXPECT_EQ(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task.task_id + "/complete").size(), 1u);
  }
}

TEST_F(RunOneTest, StopBeforeTheRunCancels) {
  // Sent before `inputs` subscribes, so the run has to notice a stop that is already set and not
  // only one that arrives later. The claimed task is still failed in the cloud, not left open.
  stop_.send(true);
  const auto task = claim("hello");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_one(inputs(task)), "cancelled");
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(cloud_.task(task.task_id)->status, "failed");
}

TEST_F(RunOneTest, AStopTakenBackLetsTheRunFinish) {
  stop_.send(true);
  // The run subscribes after both sends and must go by the current value, false, not by the fact
  // that a stop was once sent.
  stop_.send(false);
  const auto task = claim("hello");
  const auto error = run(inputs(task));
  EXPECT_FALSE(error) << *error;
  EXPECT_EQ(cloud_.task(task.task_id)->status, "completed");
}

TEST_F(RunOneTest, PassingFaultOnCompletionIsResent) {
  const auto task = claim("hello");
  // A 503 is taken as a passing fault. The task can only end as completed if the run sends its
  // completion again after this reply.
  cloud_.force_reply("POST", COMPLETE, 503, R"({"error":"busy"})");
  ::testing::internal::CaptureStdout();
  const auto error = run_one(inputs(task));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(error) << error.value_or("");
  EXPECT_EQ(cloud_.task(task.task_id)->status, "completed");
}

TEST_F(RunOneTest, ACompletionWhoseReplyIsLostIsLoggedAsCompleted) {
  const auto task = claim("hello");
  // The cloud records the completion and then drops the connection, so the run cannot know from
  // the failed call alone whether its outcome counted.
  cloud_.hang_up_after("POST", COMPLETE);
  ::testing::internal::CaptureStdout();
  const auto error = run_one(inputs(task));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(error) << error.value_or("");
  EXPECT_THAT(out, HasSubstr("completed task="));
  EXPECT_EQ(cloud_.task(task.task_id)->status, "completed");
  // One from the client, which never repeats a request that may have been carried out, and the run's own
  // resend, which the cloud refuses as already recorded.
  EXPECT_EQ(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task.task_id + "/complete").size(), 2u);
}

TEST_F(RunOneTest, RightTakenByQuitSendsNothingMore) {
  const auto task = claim("hello");
  // The quit path drains the table while the run is at its first heartbeat.
  cloud_.route("POST", "/agent-runtime/v1/runtimes/[^/]+/heartbeat", [](const auto&, auto& res) {
    // Emptying the table only works because the run registers its claim before its first
    // heartbeat. When the run later asks for the right it finds none, and so it reports the
    // shutdown and sends no completion.
    auto table = active_claims_map();
    if (table.map) table.map->clear();
    res.status = 500;
  });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_one(inputs(task)), "cancelled: claim already completed by shutdown");
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task.task_id + "/complete").empty());
}

}  // namespace
}  // namespace quillory::worker
