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

class OutcomeSignIn : public SignInWaits {
 protected:
  void SetUp() override {
    SignInWaits::SetUp();
    if (HasFatalFailure()) return;
    set_oauth([](auto& s) { s.newest_access_token_only = true; });
  }

  std::string enqueue_turn(const std::string& document, const std::string& prompt, const std::string& kind) {
    return cloud_.enqueue_task(document, prompt, {{"runtime_id", runtime_id_}, {"kind", kind}});
  }
  static std::string complete_path(const std::string& task) {
    return "/agent-runtime/v1/tasks/" + task + "/complete";
  }
  void hold_token_answers(bool hold) {
    set_oauth([hold](auto& s) { s.hold_token_answers = hold; });
  }
  // Where in the cloud's log the first request to `path` that it accepted lies; npos when none.
  std::size_t first_accepted(const std::string& path) const {
    const auto log = cloud_.requests();
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].method == "POST" && log[i].path == path && log[i].status == 200) return i;
    return std::string::npos;
  }

  // A turn that ends after a refresh whose answer the route holds went out, so that the cloud refuses its
  // outcome: the task, once its outcome has been refused at least once. `refresher` starts the refresh.
  std::optional<std::string> turn_refused_behind(const std::string& document,
                                                 const std::function<bool()>& refresher) {
    const std::string task = enqueue_turn(document, "fake:silent:5000", "answer_comment");
    if (!eventually([&] { return cloud_.task(task)->status == "running"; }, 60s)) {
      ADD_FAILURE() << "the turn did not start";
      return std::nullopt;
    }
    cloud_.clear_log();
    hold_token_answers(true);
    if (!refresher() || !cloud_.wait_for_arrivals("POST", "/oauth/token", 1, 60s)) {
      ADD_FAILURE() << "no refresh went out";
      return std::nullopt;
    }
    if (delivered(task) || !cloud_.wait_for_requests("POST", complete_path(task), 1, 60s) ||
        delivered(task)) {
      ADD_FAILURE()
          << "the outcome was not refused: the turn ended before the refresh went out, or the cloud "
             "took a retired token";
      return std::nullopt;
    }
    return task;
  }

  // The service's own refresh, its status poll's with the stored token due.
  bool own_refresh() {
    if (!config::update([](config::State& s) { s.expires_at = datetime::now() - 1s; })) return false;
    return local_status().status == 200;
  }

  // Resends at growing pauses are in their longest one by now, where they would be counted; and the outcome
  // has had its reload after the last refusal, so that only a newer token stored from here on takes it out.
  void into_the_longest_pause(const std::string& task) {
    (void)cloud_.wait_for_requests("POST", complete_path(task), 5, 17s);
    const auto last = cloud_.requests("POST", complete_path(task)).back().received_at;
    (void)eventually([&] { return std::chrono::steady_clock::now() - last > 700ms; }, 10s);
  }

  // The service has begun its quit: it refuses to start its worker again.
  bool quitting() const {
    const std::string addr = daemon::running_addr(root_ / "state");
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return true;
    httplib::Client client("127.0.0.1", std::stoi(addr.substr(colon + 1)));
    std::string token = test_support::read_file(root_ / "state" / "ipc_token");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    client.set_default_headers({{"x-quillory-ipc-token", token}});
    client.set_read_timeout(10s);
    auto reply = client.Post("/start-worker", "", "application/json");
    return !reply || reply->body.find("shutting down") != std::string::npos;
  }

  // `serve`, or for "Ctrl-C" the `worker` command in the foreground, once its worker is online.
  void start_worker_for(const std::string& how) {
    if (how != "Ctrl-C") return serve_until_online();
    const auto heard = cloud_.runtime_records().runtimes[runtime_id_].heartbeats;
    service_ = start({"worker"});
    ASSERT_TRUE(service_);
    ASSERT_TRUE(
        eventually([&] { return cloud_.runtime_records().runtimes[runtime_id_].heartbeats > heard; }, 60s));
  }

  // The quit of the running program: `stop`, SIGTERM as a service manager sends it to the service's main
  // process, or Ctrl-C of the `worker` command. Returns what ends it: the program's status.
  std::function<std::optional<int>()> begin_quit(const std::string& how) {
    std::shared_future<process::Output> stop;
    if (how == "stop")
      stop = std::async(std::launch::async, [this] { return run({"stop"}, 120s); }).share();
    else
      EXPECT_EQ(::kill(service_->pid(), how == "TERM" ? SIGTERM : SIGINT), 0);
    if (how != "Ctrl-C") EXPECT_TRUE(eventually([&] { return quitting(); }, 30s)) << how << ": no quit began";
    return [this, stop]() -> std::optional<int> {
      if (stop.valid()) {
        EXPECT_EQ(stop.get().status, 0) << stop.get().out << stop.get().err;
      }
      auto status = service_->wait_for(120s);
      if (status) service_.reset();
      return status;
    };
  }
};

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
    // Past the quit's time for outcomes, as long as the service has not gone offline by then.
    (void)eventually(
        [&] {
          for (const auto& r :
               cloud_.requests("POST", "/agent-runtime/v1/runtimes/" + runtime_id_ + "/heartbeat"))
            if (r.body.find("\"going_offline\":true") != std::string::npos) return true;
          return false;
        },
        16s);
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
  ASSERT_TRUE(eventually(
      [&] {
        const auto t = cloud_.task(second);
        return t->status == "completed" || t->status == "failed";
      },
      90s));
  const std::size_t first_at = first_accepted(complete_path(first));
  const std::size_t second_at = first_accepted(complete_path(second));
  ASSERT_NE(second_at, std::string::npos);
  EXPECT_LT(first_at, second_at) << "the earlier update was recorded last";
  const auto log = cloud_.requests();
  for (std::size_t i = 0; i < first_at; ++i)
    EXPECT_NE(log[i].path, "/agent-runtime/v1/tasks/" + second + "/start")
        << "the second update ran while the cloud still showed the first as running";
  EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty());
}

}  // namespace
}  // namespace quillory
