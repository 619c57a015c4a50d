// Outcomes refused for their sign-in by a cloud that takes only the newest access token, while a refresh
// of it is out on a token route that holds its answer: each goes again as soon as the new token is stored,
// also through a quit, whether the refresh is another program's or the quitting service's own, however long
// the quit is stopped; and the outcomes of one document reach the cloud in the order their turns ran.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "base/time_limits.h"
#include "testing/keyring/sign_in_fixture.h"

namespace quillory {
namespace {

using namespace keyring_test;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The outcome waits for another program's refresh (`refresh` on a route that holds its answer) and sits in
// the pause between two sends when the quit comes; the refresh stores the new token well within the quit's
// time for outcomes: the outcome goes with it, once.
TEST_F(OutcomeSignIn, AQuitSendsTheOutcomeWithATokenAnotherProgramStoresInItsTime) {
  for (const std::string how : {"stop", "TERM", "Ctrl-C"}) {
    SCOPED_TRACE(how);
    start_worker_for(how);
    ASSERT_FALSE(HasFatalFailure());
    const auto refused = turn_refused_behind("doc-" + how, [&] {
      stopped_refresh_ = start({"refresh"});
      return stopped_refresh_.has_value();
    });
    ASSERT_TRUE(refused);
    const std::string& task = *refused;
    into_the_longest_pause(task);
    ASSERT_FALSE(delivered(task));
    auto ended = begin_quit(how);
    hold_token_answers(false);
    EXPECT_EQ(stopped_refresh_->wait_for(60s), std::optional<int>(0));
    stopped_refresh_.reset();
    const auto status = ended();
    ASSERT_TRUE(status) << "the service did not end";
    EXPECT_EQ(accepted(task), 1u) << "the outcome was given up although its token came in the quit's time";
  }
  EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty());
}

// The service's own refresh (its status poll's, the stored token being due) is out when the turn ends and
// when the quit comes; the route answers only once the quit's time for outcomes has passed. The quit carries
// the refresh to its end, and the outcome that waited for it goes with the token it stored.
TEST_F(OutcomeSignIn, AQuitThatCarriesItsOwnRefreshSendsTheOutcomeThatWaitedForIt) {
  for (const std::string how : {"stop", "TERM"}) {
    SCOPED_TRACE(how);
    serve_until_online();
    ASSERT_FALSE(HasFatalFailure());
    const auto refused = turn_refused_behind("doc-own-" + how, [&] { return own_refresh(); });
    ASSERT_TRUE(refused);
    const std::string& task = *refused;
    auto ended = begin_quit(how);
    past_the_quits_time_for_outcomes();
    hold_token_answers(false);
    const auto status = ended();
    ASSERT_TRUE(status) << "the service did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(accepted(task), 1u) << "the outcome that waited for the quit's own refresh was lost";
  }
  EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty());
}

// As above, but a frozen unit or a debugger stops the quitting service (SIGSTOP, which it cannot see) for
// longer than all the quit's bounds together as the machine's clock counts them, and the refresh's answer
// arrives meanwhile. Its waits count only the time it could act: resumed, it stores the answer and the
// outcome goes with it, once, before the service ends.
TEST_F(OutcomeSignIn, AQuitStoppedPastItsBoundsSendsTheOutcomeOnceResumed) {
  const fs::path err = root_ / "serve.err";
  serve_until_online(err);
  ASSERT_FALSE(HasFatalFailure());
  const auto refused = turn_refused_behind("doc-stopped", [&] { return own_refresh(); });
  ASSERT_TRUE(refused);
  const std::string& task = *refused;
  auto ended = begin_quit("TERM");
  const pid_t pid = service_->pid();
  EXPECT_EQ(::kill(pid, SIGSTOP), 0);
  EXPECT_TRUE(eventually([&] {
    const std::string stat = test_support::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    return stat.find(") T ") != std::string::npos;
  }));
  hold_token_answers(false);
  std::this_thread::sleep_for(quit_limits::OUTCOMES + sign_in_limits::REFRESH_HOLD + 5s);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  const auto status = ended();
  const std::string said = test_support::read_file(err);
  ASSERT_TRUE(status) << "the service did not end\n" << said;
  EXPECT_EQ(*status, 0) << said;
  EXPECT_EQ(accepted(task), 1u) << "the outcome whose token arrived was not sent\n" << said;
  EXPECT_THAT(said, Not(HasSubstr("was not delivered")));
  EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty());
}

// Two updates of one document, the first one's outcome refused until another program's refresh stores a
// new token: that outcome goes within moments of the store, not at the end of a pause; the second update
// never runs while the first is not yet recorded (it is failed at once as conflicting while the first
// outcome is on its way); the cloud records them in the order their turns ran.
TEST_F(OutcomeSignIn, OneDocumentsOutcomesReachTheCloudInTheOrderTheirTurnsRan) {
  serve_until_online();
  ASSERT_FALSE(HasFatalFailure());
  const std::string first = enqueue_turn("doc-u", "fake:silent:5000", "update_document");
  ASSERT_TRUE(eventually([&] { return cloud_.task(first)->status == "running"; }, 60s));
  cloud_.clear_log();
  hold_token_answers(true);
  stopped_refresh_ = start({"refresh"});
  ASSERT_TRUE(stopped_refresh_);
  ASSERT_TRUE(cloud_.wait_for_arrivals("POST", "/oauth/token", 1, 60s));
  ASSERT_TRUE(cloud_.wait_for_requests("POST", complete_path(first), 1, 60s));
  ASSERT_FALSE(delivered(first));
  const std::string second = enqueue_turn("doc-u", "fake:silent:500", "update_document");
  into_the_longest_pause(first);
  ASSERT_FALSE(delivered(first));

  hold_token_answers(false);
  EXPECT_EQ(stopped_refresh_->wait_for(60s), std::optional<int>(0));
  stopped_refresh_.reset();
  const auto stored = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return delivered(first); }, 60s)) << "the first outcome was lost";
  // Generous beside the second the store should take, short beside the pause a resend would sit out.
  EXPECT_LT(std::chrono::steady_clock::now() - stored, 5s) << "the outcome waited out a pause";
  // From the log, not the task's status, which the cloud changes before it logs the request.
  ASSERT_TRUE(eventually([&] { return delivered(second); }, 90s)) << "the second update's outcome was lost";
  const std::size_t first_at = first_accepted(complete_path(first));
  const std::size_t second_at = first_accepted(complete_path(second));
  EXPECT_LT(first_at, second_at) << "the earlier update was recorded last";
  const auto log = cloud_.requests();
  for (std::size_t i = 0; i < first_at; ++i)
    EXPECT_NE(log[i].path, "/agent-runtime/v1/tasks/" + second + "/start")
        << "the second update ran while the cloud still showed the first as running";
  EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty());
}

}  // namespace
}  // namespace quillory
