// How the claims of this process are completed: a run's outcome and a quit's failures, each resent after a
// passing fault or a refusal for its sign-in, given up within a quit's bounds, and never sent twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "state/config.h"
#include "state/file_lock.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"
#include "testing/worker_host/slow_completions.h"
#include "worker/active_claims.h"
#include "worker/worker_loop_fixture.h"

namespace quillory::worker {
namespace {

using namespace std::chrono_literals;
using loop_test::LoopTest;
using nlohmann::json;
using ::testing::HasSubstr;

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

// An outcome refused for its sign-in while a program that runs holds the sign-in's refresh (here this one,
// holding `refresh.lock`) is not sent again and again meanwhile: it waits for that refresh, and goes once
// a newer token is stored, at once rather than at the end of a pause, also while the lock is still held,
// and also when a quit has begun whose time for outcomes the store falls in.
TEST_F(LoopTest, AnOutcomeGoesAsSoonAsANewerSignInIsStored) {
  for (const bool quitting : {false, true}) {
    const std::string what = quitting ? "during a quit" : "without a quit";
    session_ = cloud_.make_session(cloud_.base_url() + "/mcp");
    sign_in(10min);
    const auto [id, token] = open_claim(quitting ? "doc-q" : "doc-1");
    ASSERT_FALSE(token.empty()) << what;
    cloud_.expire_access_tokens();
    const ReloadClient from_state = [&](std::string_view) -> std::optional<runtimeapi::Client> {
      auto state = config::load();
      if (!state) return std::nullopt;
      return runtimeapi::Client::make(cloud_.base_url(), state->access_token);
    };
    auto refreshing = file_lock::FileLock::exclusive(*config::dir() / "refresh");
    ASSERT_TRUE(refreshing) << what;
    const auto right = take_complete_right(id, token);
    ASSERT_TRUE(right) << what;
    std::optional<std::expected<runtimeapi::Task, runtimeapi::RuntimeError>> done;
    std::thread outcome([&] {
      done = complete_claim(right, runtimeapi::Client::make(cloud_.base_url(), session_.access_token),
                            runtime_id_, "completed", json::object(), "", from_state);
    });
    const std::string path = "/agent-runtime/v1/tasks/" + id + "/complete";
    EXPECT_TRUE(cloud_.wait_for_requests("POST", path, 1, 30s)) << what;
    if (quitting) give_up_completions_at(run_clock::Deadline(6s));
    // Past the pauses of 1 and 2 s that would have sent it twice more meanwhile.
    EXPECT_FALSE(cloud_.wait_for_requests("POST", path, 2, 3500ms))
        << what << ": sent again while the refresh it waits for runs";
    const auto live = cloud_.make_session(cloud_.base_url() + "/mcp");
    ASSERT_TRUE(config::update([&](config::State& s) {
      s.access_token = live.access_token;
      s.expires_at = datetime::now() + 1h;
    })) << what;
    const auto stored = std::chrono::steady_clock::now();
    outcome.join();
    refreshing = std::unexpected(file_lock::Error{});
    clear_completions_deadline();
    EXPECT_LT(std::chrono::steady_clock::now() - stored, 2s) << what << ": the store did not end the wait";
    ASSERT_TRUE(done && *done) << what << ": " << (done && !*done ? done->error().text() : "");
    EXPECT_EQ(completions(id), 2u) << what;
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
  give_up_completions_at(run_clock::Deadline(200ms));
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
