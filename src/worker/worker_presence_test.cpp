// Presence heartbeats, the going-offline heartbeat and the credential reload against the fake cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "cloud/auth.h"
#include "state/config.h"
#include "worker/worker_run.h"
#include "worker/worker_test_support.h"

namespace quillory::worker {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Calls the presence and credential functions directly, without the claim loop, and checks them
// against three records: the heartbeat bodies the fake cloud logged, the document sessions kept
// locally, and the state file. Heartbeat tests set what the cloud will reply and then read the
// bodies in the order they were sent. Reload tests share the fixture: they store a sign-in with a
// chosen time to expiry, or none, and start from stale values, so what was replaced and what was
// left alone can be told apart.
class PresenceTest : public testing_world::RunWorld {
 protected:
  std::string heartbeat_path() const { return "/agent-runtime/v1/runtimes/" + runtime_id_ + "/heartbeat"; }
  std::vector<json> heartbeat_bodies() const {
    std::vector<json> out;
    for (const auto& r : cloud_.requests("POST", heartbeat_path())) out.push_back(json::parse(r.body));
    return out;
  }
  // Keeps the order of the body, so a test can pin it, and gives an empty list for a body without
  // sessions.
  static std::vector<std::string> session_ids(const json& body) {
    std::vector<std::string> ids;
    for (const auto& s : body.value("sessions", json::array())) ids.push_back(s.value("document_id", ""));
    return ids;
  }
};

// The first heartbeat reports no sessions. Its reply asks for d2, d1 and a blank id; the first two
// become live, the blank one is dropped, and since the ids now differ from those sent, a second
// heartbeat follows. That one is passed no provenance, so its body has no such key.
TEST_F(PresenceTest, SessionRequestsMergeProvenanceAndAChangedSetIsSentAgain) {
  cloud_.set_session_requests(
      runtime_id_, json::array({{{"document_id", "d2"},
                                 {"provenance",
                                  {{"session_handle", "h2"},
                                   {"depth", "full_resume"},
                                   {"context_refs", {{"mcp", json::array({"a", "b", 3})}}}}}},
                                {{"document_id", "d1"}, {"provenance", {{"context_refs", {{"mcp", "a"}}}}}},
                                {{"document_id", "  "}}}));
  auto reply = heartbeat_with_sessions_cwd_prov(client_, runtime_id_, workspace_.string(), std::nullopt);
  ASSERT_TRUE(reply) << reply.error().text();
  auto bodies = heartbeat_bodies();
  ASSERT_EQ(bodies.size(), 2u) << "the requested documents change what is reported";
  EXPECT_TRUE(session_ids(bodies[0]).empty());
  // The reply named d2 first, so the order here is that of the local reports and not of the
  // requests.
  EXPECT_THAT(session_ids(bodies[1]), ::testing::ElementsAre("d1", "d2"));
  EXPECT_FALSE(bodies[1].contains("provenance"));

  auto d2 = doc_sessions::get("d2");
  ASSERT_TRUE(d2 && *d2);
  EXPECT_EQ((*d2)->session_handle, "h2");
  EXPECT_EQ((*d2)->depth, "full_resume");
  EXPECT_EQ((*d2)->context_refs.mcp, (std::vector<std::string>{"a", "b"}));
  auto d1 = doc_sessions::get("d1");
  ASSERT_TRUE(d1 && *d1);
  EXPECT_TRUE((*d1)->context_refs.mcp.empty()) << "an \"mcp\" that is not an array names nothing";

  // The same documents asked for in another order: nothing more is sent.
  cloud_.clear_log();
  // Both documents are live already, so the set sent and the set after the reply have the same
  // sorted ids and the second heartbeat is skipped.
  cloud_.set_session_requests(runtime_id_, json::array({{{"document_id", "d1"}}, {{"document_id", "d2"}}}));
  ASSERT_TRUE(heartbeat_with_sessions_cwd_prov(client_, runtime_id_, workspace_.string(), std::nullopt));
  EXPECT_EQ(heartbeat_bodies().size(), 1u);
}

// A caller whose own write of the store is still going on sends the heartbeat meanwhile and waits for its
// write where the reply would begin to write: what the cloud states about a document lands after the
// caller's record, as when the write came first.
TEST_F(PresenceTest, TheReplyWritesOnlyOnceTheCallersOwnWriteIsDone) {
  cloud_.set_session_requests(
      runtime_id_,
      json::array({{{"document_id", "d1"},
                    {"provenance", {{"session_handle", "h-cloud"}, {"depth", "full_resume"}}}}}));
  int waits = 0;
  std::size_t sent_before_the_wait = 0;
  const auto own_write = [&] {
    ++waits;
    sent_before_the_wait = cloud_.requests("POST", heartbeat_path()).size();
    // ASSERT_TRUE returns from the enclosing function without a value, which works here because
    // the lambda returns void.
    ASSERT_TRUE(doc_sessions::remember_after_session("d1", "h-local", "document_only", workspace_.string(),
                                                     {"quillory"}));
  };
  const auto hb = presence_heartbeat_prov(stop_.subscribe(), client_, runtime_id_, workspace_.string(),
                                          std::nullopt, own_write);
  ASSERT_EQ(hb.kind, PresenceHb::Kind::sent);
  // The hook runs between the first reply and the merge of its provenance. The second heartbeat,
  // sent because d1 became live, goes straight to the client and does not call it again.
  EXPECT_EQ(waits, 1) << "once, before the first reply's writes";
  EXPECT_EQ(sent_before_the_wait, 1u);
  auto d1 = doc_sessions::get("d1");
  ASSERT_TRUE(d1 && *d1);
  EXPECT_EQ((*d1)->session_handle, "h-cloud");
  EXPECT_EQ((*d1)->depth, "full_resume");
  EXPECT_EQ((*d1)->context_refs.cwd, workspace_.string());
}

TEST_F(PresenceTest, PublishedAgentsAreReadyOnlyOnAnEnabledCachedReadyHarness) {
  auto writer = profile("p3", "Three");
  writer.capability = "writer";
  store_profiles({profile("p1", "One"), profile("p2", "Two", "codex"), writer});
  auto saved = config::update([](config::State& s) {
    const auto entry = [](std::string id, std::string status, bool enabled) {
      config::AgentCacheEntry e;
      e.id = std::move(id);
      e.status = std::move(status);
      e.enabled = enabled;
      return e;
    };
    // The status is compared without regard to case, so "Ready" makes gemini_cli count and p1
    // comes out ready. The codex entry is ready but disabled, so p2 is still published, as
    // not_ready, instead of being left out.
    s.agents_cache = {entry("gemini_cli", "Ready", true), entry("codex", "ready", false)};
  });
  ASSERT_TRUE(saved) << saved.error().text();
  const auto agents = published_agents();
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 2u) << "a writer is not announced";
  EXPECT_EQ((*agents)[0].agent_id, "p1");
  EXPECT_EQ((*agents)[0].status, "ready");
  EXPECT_EQ((*agents)[1].agent_id, "p2");
  EXPECT_EQ((*agents)[1].status, "not_ready");
}

TEST_F(PresenceTest, AFailedGoOfflineFallsBackToAnEmptySessionList) {
  cloud_.force_reply("POST", "/agent-runtime/v1/runtimes/[^/]+/heartbeat", 503, R"({"error":"down"})");
  ::testing::internal::CaptureStderr();
  clear_cloud_presence(client_, runtime_id_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("worker: go_offline failed: "));
  const auto requests = cloud_.requests("POST", heartbeat_path());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0].body).value("going_offline", false), true);
  // Compared as whole text: the fallback passes no agents and no offline flag, so neither key may
  // appear beside the empty session list.
  EXPECT_EQ(requests[1].body, R"({"sessions":[]})");
}

TEST_F(PresenceTest, AStopAbandonsAHeartbeatTheCloudHoldsOpen) {
  std::atomic<bool> release{false};
  std::atomic<int> answered{0};
  cloud_.route("POST", "/agent-runtime/v1/runtimes/[^/]+/heartbeat", [&](const auto&, auto& res) {
    // Holds the reply for up to 60 s (6000 steps of 10 ms), so a heartbeat that waited for it
    // would break the 30 s bound below.
    for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content(R"({"runtime_id":"r","session_requests":[{"document_id":"late"}]})", "application/json");
    ++answered;
  });
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop_.send(true);
  });
  const auto began = std::chrono::steady_clock::now();
  const auto hb = presence_heartbeat(stop_.subscribe(), client_, runtime_id_, workspace_.string());
  const auto took = std::chrono::steady_clock::now() - began;
  stopper.join();
  EXPECT_EQ(hb.kind, PresenceHb::Kind::stopped);
  EXPECT_LT(took, 30s) << "the request was waited for instead of cancelled";
  release = true;
  // The handler uses release and answered by reference, so it has to finish before they go out of
  // scope. The check below also needs the late reply to have been sent.
  EXPECT_TRUE(testing_world::wait_until([&] { return answered == 1; }));
  EXPECT_TRUE(doc_sessions::live_reports().empty()) << "the abandoned reply was applied";
}

TEST_F(PresenceTest, TheLocalStampRewritesTheFileOnlyForAChangedFlagOrAnAgeingStamp) {
  // What the file holds before the stamp, the flag stamped, and whether the file must be rewritten.
  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> age;  // of the stamp in the file; none: no stamp
    bool held, flag, rewritten;
  };
  // A stamp is kept while the flag matches, the stamp is not in the future and it is less than 10
  // s old. At 1 s there is ample time before it ages, 11 s is just past the limit, and an age of
  // -60 s puts the stamp a minute ahead of the clock, where it would otherwise look fresh for over
  // a minute.
  const Case cases[] = {
      {"no stamp yet", std::nullopt, false, false, true},
      {"same flag, stamped a moment ago", 1s, false, false, false},
      {"same flag while a task runs", 1s, true, true, false},
      {"the flag turns true", 1s, false, true, true},
      {"the flag turns false", 1s, true, false, true},
      {"same flag, stamp ageing", 11s, false, false, true},
      {"same flag, stamp ahead of the clock", -60s, false, false, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(config::update_file_only([&](config::State& s) {
                  s.task_active = c.held;
                  s.worker_heartbeat_at.reset();
                  if (c.age) s.worker_heartbeat_at = datetime::now() - *c.age;
                }).has_value());
    // Every write replaces the file by a rename, so a rewritten file is a new one.
    const auto inode = [] {
      struct stat st {};
      return ::stat(config::path()->c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    // The replacement is created while the old file still exists, so the two cannot share an inode
    // number and a rewrite is sure to show.
    const ino_t before = inode();
    touch_local_heartbeat(c.flag);
    const auto after = config::load_file_only();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(inode() != before, c.rewritten) << c.what;
    EXPECT_EQ(after->task_active, c.flag) << c.what;
    ASSERT_TRUE(after->worker_heartbeat_at.has_value()) << c.what;
    if (c.rewritten) {
      EXPECT_LE(datetime::now() - *after->worker_heartbeat_at, 5s) << c.what;
    }
  }
}

// ---- credential reload ----

using ReloadTest = PresenceTest;

// Ten minutes are enough for the stored token to be used as it is, so no token request goes out.
// The client, the token and the MCP address are still replaced, because the caller's copies were
// stale.
TEST_F(ReloadTest, ATokenTenMinutesFromExpiryIsKeptWithoutAsking) {
  sign_in(10min, "/");
  auto client = runtimeapi::Client::make("http://127.0.0.1:9", "stale");
  std::string token = "stale", mcp = "http://127.0.0.1:9/mcp";
  ::testing::internal::CaptureStderr();
  refresh_api_client(client, token, mcp);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "worker: reloaded access credentials\n");
  EXPECT_TRUE(cloud_.requests("POST", "/oauth/token").empty());
  EXPECT_EQ(token, session_.access_token);
  EXPECT_EQ(mcp, cloud_.base_url() + "/mcp");
  EXPECT_EQ(client.base(), cloud_.base_url());
  EXPECT_EQ(client.access_token(), session_.access_token);
}

TEST_F(ReloadTest, ATokenAboutToExpireIsRefreshedOnceForEveryRunWaitingOnIt) {
  sign_in(10s);
  // The shared token is also the one the four runs call stale. The first to take the reload lock
  // refreshes it; the others then find a token that differs from their stale one and build a
  // client on it without asking the cloud.
  auto creds = make_shared_credentials(cloud_.base_url(), session_.access_token, cloud_.base_url() + "/mcp");
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> runs;
  std::vector<std::string> seen(4);
  for (int i = 0; i < 4; ++i)
    runs.emplace_back([&, i] { seen[i] = reload_shared(*creds, session_.access_token)->access_token(); });
  for (auto& t : runs) t.join();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cloud_.requests("POST", "/oauth/token").size(), 1u) << "a rotating refresh token spent twice";
  EXPECT_NE(seen[0], session_.access_token);
  for (const auto& token : seen) EXPECT_EQ(token, seen[0]);
  EXPECT_TRUE(cloud_.access_token_valid(seen[0]));
}

// An outcome the cloud refuses waits past its bound while another program's refresh of the sign-in is out,
// which takes its turn as every refresh does.
TEST_F(ReloadTest, ARefreshIsSeenUnderWayWhileItHoldsItsTurn) {
  sign_in(10s);
  EXPECT_FALSE(sign_in_refresh_under_way());
  auto settings = cloud_.oauth_settings();
  settings.hold_token_requests = true;
  cloud_.set_oauth(settings);
  std::thread refresh([] { (void)auth::force_refresh(config::load().value_or(config::State{})); });
  // The refresh takes its lock before it sends the request, so once the request has arrived, and
  // while the cloud holds it, the lock is sure to be taken.
  EXPECT_TRUE(cloud_.wait_for_arrivals("POST", "/oauth/token", 1, 30s));
  EXPECT_TRUE(sign_in_refresh_under_way());
  settings.hold_token_requests = false;
  cloud_.set_oauth(settings);
  refresh.join();
  EXPECT_FALSE(sign_in_refresh_under_way());
}

TEST_F(ReloadTest, WithoutASignInNothingIsReplaced) {
  auto client = runtimeapi::Client::make("http://127.0.0.1:9", "stale");
  std::string token = "stale", mcp = "x";
  ::testing::internal::CaptureStderr();
  refresh_api_client(client, token, mcp);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "worker: token refresh failed: not logged in; run: quillory-desktop login\n");
  // The three arguments are assigned after the refresh has succeeded, so a failed one leaves the
  // caller with a matching client, token and address.
  EXPECT_EQ(token, "stale");
  EXPECT_EQ(mcp, "x");
  EXPECT_EQ(client.access_token(), "stale");
}

}  // namespace
}  // namespace quillory::worker
