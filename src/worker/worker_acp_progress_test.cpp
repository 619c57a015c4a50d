// The progress tracker against the in-process fake cloud, fed by hand and by real agents over ACP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/acp.h"
#include "base/process.h"
#include "testing/fake_cloud.h"
#include "worker/worker_acp.h"
#include "worker/worker_test_support.h"

namespace quillory::worker_acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using task_protocol::TaskKind;

// A route pattern: the middle part matches any task id, so the test need not know it.
const std::string PROGRESS_PATH = "/agent-runtime/v1/tasks/[^/]+/progress";

// A steady clock that moves only when told to (or by `step` on every reading).
struct FakeClock {
  // Starts at 1,000,000 ms, which is 1,000 s, so the first activity stamp differs from the zero
  // that means "none yet". Atomic because the poster thread reads the clock while the test moves
  // it.
  std::atomic<std::int64_t> ms{1'000'000};
  // Set to 1000, it puts each reading a second after the one before. Both throttle limits, 400 and
  // 800 ms, have then passed at every note.
  std::int64_t step = 0;

  MonotonicClock fn() {
    return [this] {
      // fetch_add returns the value before the step, so with a step of zero a reading leaves the
      // clock where it was.
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.fetch_add(step)));
    };
  }
  // Moves the tracker's time without waking anyone: a poster waiting for a flush sees the new time
  // after its real wait runs out.
  void advance(std::chrono::milliseconds by) { ms += by.count(); }
};

using worker::testing_world::wait_until;

// Gives each test its own fake cloud with one claimed and started task, and trackers that run on
// the fake clock.
class TrackerTest : public ::testing::Test {
 protected:
  // Follows the order of a real worker: register the runtime, claim the queued task, start it. The
  // ids and the claim token that the tracker sends come from these replies.
  void SetUp() override {
    auto reply = client.do_json<runtimeapi::Runtime>("POST", "/agent-runtime/v1/runtimes",
                                                     json{{"display_name", "Desk"}, {"hostname", "box"}});
    ASSERT_TRUE(reply && reply->value);
    runtime_id = reply->value->runtime_id;
    cloud.enqueue_task("doc-1", "do it");
    auto claimed = client.do_json<runtimeapi::Task>("POST", "/agent-runtime/v1/tasks/claim",
                                                    json{{"runtime_id", runtime_id}});
    ASSERT_TRUE(claimed && claimed->value);
    task = *claimed->value;
    ASSERT_TRUE(client.start(task.task_id, runtime_id, task.claim_token.value_or("")));
  }

  std::shared_ptr<ProgressTracker> tracker(TaskKind kind = TaskKind::UpdateDocument) {
    return ProgressTracker::make(client, task.task_id, runtime_id, task.claim_token.value_or(""), kind,
                                 clock.fn());
  }

  // A fresh copy of what the cloud has stored for the task, so it can be polled while the poster
  // thread is sending.
  std::vector<json> posts() const { return cloud.task(task.task_id)->progress; }

  // Waits for the n-th post and returns it.
  json nth_post(std::size_t n) {
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. When
    // the post never comes the caller gets a null json.
    EXPECT_TRUE(wait_until([&] { return posts().size() >= n; })) << "post " << n << " never came";
    const auto all = posts();
    return all.size() >= n ? all[n - 1] : json();
  }

  // The order of these members matters: the session is made by the cloud, and the client needs the
  // session's token.
  fake_cloud::FakeCloud cloud;
  fake_cloud::FakeCloud::Session session = cloud.make_session(cloud.base_url() + "/mcp");
  runtimeapi::Client client = runtimeapi::Client::make(cloud.base_url(), session.access_token);
  std::string runtime_id;
  runtimeapi::Task task;
  FakeClock clock;
};

// Walks one tracker through the throttle. Counted from the first post, the notes fall at 0, 100,
// 300, 450 and 460 ms, and the last one 800 ms after that.
TEST_F(TrackerTest, ThrottlesPostsAndCarriesTheNewestState) {
  auto t = tracker();
  t->note("running", "Reading the document now", std::nullopt);
  // Goes out at once because a new tracker pretends its last post was 10 s ago. Comparing the
  // whole object also proves that tool_name and tools are absent when no tool was named.
  EXPECT_EQ(nth_post(1), (json{{"phase", "running"},
                               {"headline", "Reading the document now"},
                               {"kind", "update_document"},
                               {"task_kind", "update_document"}}));
  const std::string path = "/agent-runtime/v1/tasks/" + task.task_id + "/progress";
  ASSERT_TRUE(cloud.wait_for_requests("POST", path, 1, 10s));
  const auto logged = cloud.requests("POST", path);
  ASSERT_EQ(logged.size(), 1u);
  // The two defaults differ on purpose: if the token were missing on both sides, "" would not
  // equal "x" and the test would fail.
  EXPECT_EQ(json::parse(logged[0].body).value("claim_token", ""), task.claim_token.value_or("x"));
  EXPECT_EQ(json::parse(logged[0].body).value("runtime_id", ""), runtime_id);

  clock.advance(100ms);
  t->note("running", "Reading the document now", std::nullopt);  // unchanged, too soon
  clock.advance(200ms);
  // At 300 ms the change is held, with its flush due at 400 ms.
  t->note("running", "Checking the outline", std::nullopt);  // changed, but within 400 ms
  clock.advance(150ms);
  // At 450 ms the empty headline leaves "Checking the outline" in place, so nothing has changed
  // and the held state stays as it is.
  t->note("running", "", std::nullopt);  // unchanged and under 800 ms
  clock.advance(10ms);
  t->note("tool", "", "get_document");  // a new phase 460 ms after the post: the held headline rides on it
  // The poster reads the clock on its own thread: when it looks after the clock has passed 400 ms and
  // before this note, it posts the held headline itself, and the tool's state then waits for its own gap.
  // Either way the headline arrives and nothing is posted twice.
  const json second = nth_post(2);
  // The phase tells which thread won: "running" is the state held at 300 ms, "tool" is the note at
  // 460 ms.
  const bool poster_first = second.value("phase", "") == "running";
  if (poster_first) {
    EXPECT_EQ(second, (json{{"phase", "running"},
                            {"headline", "Checking the outline"},
                            {"kind", "update_document"},
                            {"task_kind", "update_document"}}));
  } else {
    EXPECT_EQ(second, (json{{"phase", "tool"},
                            {"headline", "Checking the outline"},
                            {"kind", "update_document"},
                            {"task_kind", "update_document"},
                            {"tool_name", "get_document"},
                            {"tools", {"get_document"}}}));
  }
  // Had the poster gone first, the tool state was still held and may now be sent by the poster or
  // by the next note. Whichever comes first updates last_post and clears the flag, so there is
  // still one third post.
  clock.advance(800ms);
  t->note("tool", "", std::nullopt);  // unchanged state again after 800 ms
  const json third = nth_post(3);
  EXPECT_EQ(third["phase"], "tool");
  EXPECT_EQ(third["headline"], "Checking the outline");
  EXPECT_EQ(third["tools"], json::array({"get_document"}));
  // When the poster went first, the third post may be the held tool state, which does carry a tool
  // name, so the key is checked only in the other case.
  if (!poster_first) {
    EXPECT_FALSE(third.contains("tool_name"));
  }
  t->close();
  // Read after close() has joined the poster, so no further post can come in behind the count.
  EXPECT_EQ(posts().size(), 3u);
}

// Covers the flush made by the poster itself: without it, the last change before a long silence
// would stay invisible.
TEST_F(TrackerTest, AChangeHeldByTheThrottleIsPostedWithoutALaterNote) {
  auto t = tracker();
  t->note("running", "Reading the document", std::nullopt);
  ASSERT_EQ(nth_post(1)["headline"], "Reading the document");
  clock.advance(300ms);
  t->note("tool", "Reading outline", "get_document_outline");  // changed within 400 ms: held back
  // The clock now stands 450 ms after the first post and the flush was due at 400. No note
  // follows, so the second post can come only from take_held().
  clock.advance(150ms);  // the gap has passed and the agent has gone quiet
  const json held = nth_post(2);
  EXPECT_EQ(held["phase"], "tool");
  EXPECT_EQ(held["headline"], "Reading outline");
  // The tool was saved with the held state, so a late post names it just as an immediate one
  // would.
  EXPECT_EQ(held["tool_name"], "get_document_outline");

  clock.advance(100ms);
  t->note("tool", "Writing the summary", std::nullopt);  // held again, then the task ends
  t->close();
  // Moves far past the gap, then sleeps in real time, so that a poster still running would have
  // the chance to send the held state.
  clock.advance(1s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(posts().size(), 2u) << "a held state was posted after close";
}

TEST_F(TrackerTest, EachPostCarriesTheTokenHeldWhenItLeaves) {
  // The client source below captures these locals by reference and runs on the poster thread. They
  // are declared before the tracker so that they outlive it, and the mutex covers the swap of the
  // client.
  std::mutex mutex;
  runtimeapi::Client current = client;
  auto t = ProgressTracker::make(client, task.task_id, runtime_id, task.claim_token.value_or(""),
                                 TaskKind::UpdateDocument, clock.fn(), [&] {
                                   std::lock_guard lock(mutex);
                                   return current;
                                 });
  cloud.expire_access_tokens();  // the copy made at creation is refused from now on
  {
    std::lock_guard lock(mutex);
    // A new session brings a token issued after the expiry. The tracker is not told; it asks the
    // source again just before each post.
    current = runtimeapi::Client::make(cloud.base_url(),
                                       cloud.make_session(cloud.base_url() + "/mcp").access_token);
  }
  t->note("running", "Reading the document", std::nullopt);
  EXPECT_EQ(nth_post(1)["headline"], "Reading the document");
  const std::string path = "/agent-runtime/v1/tasks/" + task.task_id + "/progress";
  ASSERT_TRUE(cloud.wait_for_requests("POST", path, 1, 10s));
  const auto logged = cloud.requests("POST", path);
  // One request with status 200 shows that the new token was used at the first try, not after a
  // refusal.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].status, 200);
}

// Follows a version through on_acp_update(): announced when new, quiet when repeated, and ignored
// when the result does not say whether it failed.
TEST_F(TrackerTest, ANewDocumentVersionPostsOnceAsDocumentUpdated) {
  auto t = tracker();
  clock.step = 1000;  // every note may post
  // A finished tool call as an agent reports it. The tool name comes from the title after the
  // colon, the summary from the input and the version from the structured output.
  const json completed = {
      {"sessionId", "s"},
      {"update",
       {{"sessionUpdate", "tool_call_update"},
        {"title", "quillory: update_document"},
        {"status", "completed"},
        {"rawInput", {{"summary", "Shortened intro"}, {"document_id", "doc-1"}}},
        {"rawOutput", {{"isError", false}, {"structuredContent", {{"proposal", {{"version_id", "v2"}}}}}}}}}};
  t->on_acp_update("session/update", completed);
  const json first = nth_post(1);
  EXPECT_EQ(first["phase"], "tool_done");
  // The tracker's own headline replaces the one from the update when the version is new.
  EXPECT_EQ(first["headline"], "Document updated");
  EXPECT_EQ(first["version_id"], "v2");
  EXPECT_EQ(first["tool_name"], "update_document");

  t->on_acp_update("session/update", completed);  // the same version again: an ordinary tool note
  const json second = nth_post(2);
  EXPECT_EQ(second["headline"], "Updating document");
  // The version stays in the tracker's state, so later posts repeat it even when nothing new was
  // written.
  EXPECT_EQ(second["version_id"], "v2");

  json no_flag = completed;
  // Without isError the outcome is unknown, so "v3" is not taken as written. The summary comes
  // from the input and is still recorded.
  no_flag["update"]["rawOutput"].erase("isError");
  no_flag["update"]["rawOutput"]["structuredContent"]["proposal"]["version_id"] = "v3";
  no_flag["update"]["rawInput"]["summary"] = "Second pass";
  t->on_acp_update("session/update", no_flag);
  EXPECT_EQ(t->last_update_version_id(), "v2");
  EXPECT_EQ(t->last_update_summary(), "Second pass");
  // Three updates named the same tool, and the list holds it once.
  EXPECT_EQ(t->tool_names(), std::vector<std::string>{"update_document"});
}

// Shows the two sides of the scrubbing: the cloud gets the redacted text, while the worker's own
// list keeps what the agent sent.
TEST_F(TrackerTest, PostedTextsAreScrubbedAndBlankToolsAreNone) {
  auto t = tracker(TaskKind::Chat);
  clock.step = 1000;
  t->note("tool", "Read /home/u/notes.md", "Read /home/u/notes.md");
  const json first = nth_post(1);
  EXPECT_EQ(first["headline"], "Read [redacted path]");
  EXPECT_EQ(first["tool_name"], "Read [redacted path]");
  EXPECT_EQ(first["tools"], json::array({"Read [redacted path]"}));
  EXPECT_EQ(first["kind"], "chat");

  t->note("tool_done", "Done", "   ");
  const json second = nth_post(2);
  // The blank name adds no tool_name and no second entry, but the list still carries the tool seen
  // earlier.
  EXPECT_FALSE(second.contains("tool_name"));
  EXPECT_EQ(second["tools"].size(), 1u);
  EXPECT_EQ(t->tool_names(), std::vector<std::string>{"Read /home/u/notes.md"});  // kept as seen, locally
}

// The idle watchdog depends on this stamp, so notifications that yield no post must renew it too.
TEST_F(TrackerTest, EveryNotificationIsActivityOnAMonotonicStamp) {
  auto t = tracker();
  EXPECT_EQ(t->last_activity_ns(), 0);
  t->on_acp_update("_auth/status_update", json{{"status", "ok"}});
  // 1,000,000 ms times 1,000,000 ns per ms; the method is not "session/update", yet it counts as
  // activity.
  EXPECT_EQ(t->last_activity_ns(), 1'000'000'000'000LL);
  clock.advance(5s);
  t->on_acp_update("session/update", json{{"update", {{"sessionUpdate", "agent_message_chunk"}}}});
  EXPECT_EQ(t->last_activity_ns(), 1'005'000'000'000LL);
  clock.advance(1s);
  t->touch();
  EXPECT_EQ(t->last_activity_ns(), 1'006'000'000'000LL);
  EXPECT_TRUE(posts().empty());  // none of these carried progress
}

// A cloud that holds each progress request until the test lets it go.
class HangingCloud {
 public:
  // The handler records the request, wakes the test and then blocks its server thread until a
  // permit is there. The poster is stuck in its call for as long as that lasts.
  explicit HangingCloud(fake_cloud::FakeCloud& cloud) {
    cloud.route("POST", PROGRESS_PATH, [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      bodies_.push_back(json::parse(req.body)["progress"]);
      ++in_flight_;
      // The highest number of requests open at the same time; it would pass 1 if the tracker ever
      // sent two in parallel.
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      cv_.notify_all();
      // released_ is a count of permits: release(1) lets one request through, also when it is
      // given before that request arrives.
      cv_.wait(lock, [&] { return released_ > 0; });
      --released_;
      --in_flight_;
      res.status = 200;
      res.set_content(R"({"task_id":"x"})", "application/json");
    });
  }
  // Leaves far more permits than a test needs, so no handler stays blocked at the end.
  ~HangingCloud() { release(1000); }

  void release(int n) {
    std::lock_guard lock(mutex_);
    released_ += n;
    // Handlers and the waiting test share this condition variable, so all are woken and each
    // checks its own condition.
    cv_.notify_all();
  }
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Counts requests that have arrived, answered or not, which lets a test act while one is still
    // hanging.
    return cv_.wait_for(lock, 10s, [&] { return bodies_.size() >= n; });
  }
  std::vector<json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  int max_in_flight() {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> bodies_;
  int in_flight_ = 0, max_in_flight_ = 0, released_ = 0;
};

// With one request hanging, newer notes replace each other in the mailbox, so the cloud sees the
// latest state and not a backlog.
TEST_F(TrackerTest, AHangingCloudHoldsOneRequestAndTheNewestWaitingPostWins) {
  HangingCloud hanging(cloud);
  auto t = tracker();
  clock.step = 1000;
  t->note("running", "one", std::nullopt);
  // Makes sure "one" has left the mailbox before "two" is noted; otherwise "two" could replace it.
  ASSERT_TRUE(hanging.wait_for_requests(1));
  t->note("running", "two", std::nullopt);
  t->note("running", "three", std::nullopt);
  hanging.release(1);
  ASSERT_TRUE(hanging.wait_for_requests(2));
  t->note("running", "four", std::nullopt);  // waits behind "three"

  // close() drops what waits and returns only when the request in flight is over.
  std::atomic<bool> closed{false};
  // close() blocks until the hanging request ends, so it needs a thread of its own while the test
  // hands out the permit.
  std::thread closer([&] {
    t->close();
    closed = true;
  });
  // "four" must be dropped by the close, not posted before it: release "three" only once close has begun.
  ASSERT_TRUE(wait_until([&] { return t->closed(); }));
  std::this_thread::sleep_for(50ms);
  // The request for "three" is still hanging, so a close that had returned by now would not have
  // waited for it.
  EXPECT_FALSE(closed);
  hanging.release(1);
  closer.join();
  t->note("running", "five", std::nullopt);  // after close: never posted

  const auto bodies = hanging.bodies();
  // "two" was replaced by "three", "four" was dropped by the close and "five" came after it.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["headline"], "one");
  EXPECT_EQ(bodies[1]["headline"], "three");
  EXPECT_EQ(hanging.max_in_flight(), 1);
}

// ---- real agents over ACP ----

class TrackerOverAcp : public TrackerTest {
 protected:
  // One turn of `command` with `prompt`; the tracker gets every notification.
  void run_turn(const acp::Argv& command, const std::string& prompt,
                const std::shared_ptr<ProgressTracker>& t) {
    auto agent = acp::Client::start_with_env(command, {});
    ASSERT_TRUE(agent) << agent.error().text();
    // The callback holds its own reference to the tracker, so a late notification cannot reach a
    // destroyed one.
    agent->set_on_update(
        [t](const std::string& method, const json& params) { t->on_acp_update(method, params); });
    ASSERT_TRUE(agent->initialize(30s));
    auto created = agent->new_session(fs::temp_directory_path().string(), {}, 30s);
    ASSERT_TRUE(created) << created.error().text();
    auto turn = agent->prompt(created->session_id, prompt, 60s);
    ASSERT_TRUE(turn) << turn.error().text();
    agent->close();
  }

  // The newest post, once it has the headline.
  json last_post_with(const std::string& headline) {
    // Looks at the newest post instead of a fixed position: when notes come faster than posts are
    // sent, some are replaced and their number varies from run to run.
    EXPECT_TRUE(wait_until([&] {
      const auto all = posts();
      return !all.empty() && all.back().value("headline", "") == headline;
    })) << (posts().empty() ? "no post" : posts().back().dump());
    return posts().empty() ? json() : posts().back();
  }
};

// Each block uses a new tracker on the same task. Posts pile up in the cloud over the blocks, but
// tools, summaries and versions start empty.
TEST_F(TrackerOverAcp, ScriptedAgentProgressUpdateAndToolTitle) {
  clock.step = 1000;
  {
    auto t = tracker();
    run_turn({FAKE_AGENT}, "fake:progress", t);
    EXPECT_EQ(last_post_with("Writing reply")["phase"], "progress");
    EXPECT_GT(t->last_activity_ns(), 0);
  }
  {
    auto t = tracker();
    // The part after the last colon comes back as the version id, which must reach both the post
    // and the tracker's own state.
    run_turn({FAKE_AGENT}, "fake:update:v9", t);
    const json last = last_post_with("Document updated");
    EXPECT_EQ(last["version_id"], "v9");
    EXPECT_EQ(last["phase"], "tool_done");
    EXPECT_EQ(t->last_update_summary(), "Tightened the intro");
    EXPECT_EQ(t->last_update_version_id(), "v9");
    EXPECT_EQ(t->tool_names(), std::vector<std::string>{"update_document"});
  }
  {
    auto t = tracker();
    run_turn({FAKE_AGENT}, "please\nfake:tool_title:Read /home/u/notes.md\n", t);
    const json last = last_post_with("Read [redacted path]");
    // A bare title serves as a headline but not as a tool name, so the path in it ends up redacted
    // in the post and in no tool list.
    EXPECT_FALSE(last.contains("tool_name"));
    EXPECT_TRUE(t->tool_names().empty());
  }
}

// Runs against an agent built on the ACP SDK under Node. The test is skipped, not failed, where
// either is not installed.
TEST_F(TrackerOverAcp, SdkPeerToolCallsWithoutNames) {
  const fs::path peers = QUILLORY_PEERS_DIR;
  if (!fs::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk"))
    GTEST_SKIP() << "testing/peers/node_modules is missing (npm install in testing/peers)";
  const char* path = std::getenv("PATH");
  if (!process::find_program("node", path ? std::optional<std::string_view>(path) : std::nullopt))
    GTEST_SKIP() << "node is not on PATH";
  clock.step = 1000;
  auto t = tracker(TaskKind::AnswerComment);
  run_turn({"node", (peers / "acp_agent.mjs").string()}, "hello", t);
  const json last = last_post_with("Working");  // the completed update carries neither name nor title
  EXPECT_EQ(last["phase"], "tool_done");
  EXPECT_EQ(last["task_kind"], "answer_comment");
  // An empty tool list is left out of the post rather than sent as an empty array.
  EXPECT_FALSE(last.contains("tools"));
  EXPECT_TRUE(t->tool_names().empty());
}

}  // namespace
}  // namespace quillory::worker_acp
