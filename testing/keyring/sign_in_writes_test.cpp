// The sign-in as several programs of one user share it through the keyring, against a cloud whose refresh
// tokens are single-use (a spent one that comes back revokes the whole grant): a logout reported done stays
// done, and no program writes back tokens it read before another one refreshed. Each case repeats its race
// a number of times, since a write-back lands only when it falls between two steps of the other program.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "testing/keyring/sign_in_fixture.h"

namespace quillory {
namespace {

using namespace keyring_test;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST_F(SignInWrites, ALogoutStaysDoneWhileTheServiceIsPolled) {
  serve_and_poll();
  ASSERT_FALSE(HasFatalFailure());
  int undone = 0;
  for (int round = 0; round < 15; ++round) {
    if (round > 0) sign_in_again();
    let_polls_pass(2);
    auto logout = run({"logout"});
    ASSERT_EQ(logout.status, 0) << logout.err;
    ASSERT_EQ(logout.out, "Logged out (tokens cleared).\n");
    let_polls_pass();
    const config::State after = stored();
    if (!after.access_token.empty() || !after.refresh_token.empty()) ++undone;
  }
  EXPECT_EQ(undone, 0) << "a logout reported done was undone";
}

TEST_F(SignInWrites, RefreshesWhileTheServiceIsPolledKeepTheGrant) {
  serve_and_poll();
  ASSERT_FALSE(HasFatalFailure());
  for (int round = 0; round < 30; ++round) {
    auto refreshed = run({"refresh"});
    ASSERT_EQ(refreshed.status, 0) << "refresh " << round << ": " << refreshed.err;
    EXPECT_THAT(refreshed.out, HasSubstr("Token refresh OK"));
  }
  let_polls_pass();
  EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty());
  EXPECT_TRUE(cloud_.oauth_records().refresh_tokens.contains(stored().refresh_token))
      << "the stored refresh token is a spent one";
}

TEST_F(SignInWrites, ALogoutBesideRegisterStaysDone) {
  int undone = 0;
  for (int round = 0; round < 20; ++round) {
    if (round > 0) sign_in_again();
    std::vector<process::Child> registers;
    for (int i = 0; i < 2; ++i) {
      auto reg = start({"register", "--name", "Race"});
      ASSERT_TRUE(reg);
      registers.push_back(std::move(*reg));
    }
    auto logout = run({"logout"});
    for (auto& reg : registers) ASSERT_TRUE(reg.wait_for(60s).has_value());
    ASSERT_EQ(logout.status, 0) << logout.err;
    const config::State after = stored();
    if (!after.access_token.empty() || !after.refresh_token.empty()) ++undone;
  }
  EXPECT_EQ(undone, 0) << "a logout reported done was undone";
}

// What nobody may be held up by: another program's refresh of the sign-in that is stopped (Ctrl-Z), a token
// route that never answers, a state folder that cannot be written, a cloud that takes only the newest access
// token while another program keeps refreshing. Commands answer, the service's polls answer, and every
// task's outcome reaches the cloud once.

TEST_F(SignInWaits, ARefreshStoppedWhileItHoldsTheSignInHoldsNobody) {
  serve_until_online();
  ASSERT_FALSE(HasFatalFailure());
  // `refresh` stopped (Ctrl-Z) while its request is out, so its turn at the sign-in stays taken.
  set_oauth([](auto& s) { s.hold_token_requests = true; });
  expires_in(-1s);
  stopped_refresh_ = start({"refresh"});
  ASSERT_TRUE(stopped_refresh_);
  ASSERT_TRUE(cloud_.wait_for_arrivals("POST", "/oauth/token", 1, 60s));
  ASSERT_EQ(::kill(stopped_refresh_->pid(), SIGSTOP), 0);
  // Meanwhile the worker's token is retired, and the one stored is live and due: within the 30 s before
  // its expiry in which a refresh is asked for, and still usable.
  cloud_.expire_access_tokens();
  const auto live = cloud_.make_session(cloud_.base_url() + "/mcp");
  ASSERT_TRUE(config::update([&](config::State& s) {
    s.access_token = live.access_token;
    s.expires_at = datetime::now() + 28s;
  }));

  const std::string task = enqueue("doc-1");
  for (const auto& reply : poll_together(20, 30s)) EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(local_get("/profiles", 30s).status, 200);
  auto status = run({"status"}, 60s);
  EXPECT_FALSE(status.timed_out) << "status waited for the stopped refresh";
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(eventually([&] { return delivered(task); }, 60s))
      << "the turn's outcome never reached the cloud";
  auto stop = run({"stop"}, 60s);
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  service_.reset();
  EXPECT_EQ(accepted(task), 1u);

  // A command that needs a refresh of its own says who holds it, in one line.
  expires_in(-1s);
  auto refresh = run({"refresh"}, 60s);
  EXPECT_EQ(refresh.status, 1);
  EXPECT_THAT(refresh.err, HasSubstr(fmt::format("another program (pid {}) is refreshing the sign-in",
                                                 stopped_refresh_->pid())))
      << refresh.err;
}

TEST_F(SignInWaits, ATokenRouteThatNeverAnswersHoldsEachCallerAtMostOnce) {
  serve_until_online();
  ASSERT_FALSE(HasFatalFailure());
  set_oauth([](auto& s) { s.hold_token_requests = true; });
  expires_in(-1s);
  // Three polls queued at once, then `status`: none sits out another's request to the silent route.
  auto status = std::async(std::launch::async, [&] { return run({"status"}, 100s); });
  for (const auto& reply : poll_together(3, 30s)) EXPECT_EQ(reply.status, 200) << reply.body;
  for (const auto& reply : poll_together(3, 30s)) EXPECT_EQ(reply.status, 200) << reply.body;
  const auto done = status.get();
  EXPECT_FALSE(done.timed_out) << "status waited for the silent route more than once";
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(fields_of(done.out)["cloud_reachable"], "false") << done.out;
}

// A cloud that keeps one access token per sign-in live, and takes a second over each completion before it
// looks at its token, while `refresh` runs again and again beside the service: every completion whose token
// was replaced meanwhile goes again with the newest one. Each task is handed over once the one before it
// runs, so that the outcomes meet the refreshes at every point of their cycle.
TEST_F(SignInWaits, EveryOutcomeArrivesWhileAnotherProgramKeepsRefreshing) {
  serve_until_online();
  ASSERT_FALSE(HasFatalFailure());
  set_oauth([](auto& s) { s.newest_access_token_only = true; });
  cloud_.set_reply_delay("POST", "/agent-runtime/v1/tasks/[^/]+/complete", 1s);
  std::atomic<int> refreshes = 0;
  std::jthread loop([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any pause;
    while (!stop.stop_requested()) {
      (void)run({"refresh"});
      refreshes.fetch_add(1);
      std::unique_lock lock(mutex);
      (void)pause.wait_for(lock, stop, 1s, [] { return false; });
    }
  });
  std::vector<std::string> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(enqueue("doc-" + std::to_string(i)));
    const std::string& last = tasks.back();
    (void)eventually([&] { return cloud_.task(last)->status != "queued"; }, 60s);
  }
  const bool all = eventually(
      [&] { return std::all_of(tasks.begin(), tasks.end(), [&](const auto& t) { return delivered(t); }); },
      120s);
  loop.request_stop();
  loop.join();
  EXPECT_TRUE(all) << "outcomes lost";
  EXPECT_GT(refreshes.load(), 0);
  for (const auto& t : tasks) EXPECT_EQ(accepted(t), 1u) << t;
}

// A turn that ends while another program's refresh of the sign-in is out on a slow token route: the cloud
// has carried the refresh out and takes only the access token it handed out, which the route has not
// brought yet; in the second case the program that sent it is stopped (Ctrl-Z) meanwhile and resumed later.
// The outcome waits for the running refresh rather than being sent again and again meanwhile, keeps going
// past the few sends of a passing fault while the refresh is stopped, and arrives once, after the refresh.
TEST_F(SignInWaits, AnOutcomeWaitsForAnotherProgramsSlowRefresh) {
  serve_until_online();
  ASSERT_FALSE(HasFatalFailure());
  set_oauth([](auto& s) { s.newest_access_token_only = true; });
  struct Case {
    std::string name;
    bool stopped;
  };
  for (const auto& c :
       {Case{"the route answers late", false}, Case{"the refresh is stopped, then resumed", true}}) {
    const auto turn = enqueue_held_turn("doc-" + std::to_string(c.stopped), "answer_comment");
    const std::string& task = turn.task;
    ASSERT_TRUE(eventually([&] { return cloud_.task(task)->status == "running"; }, 60s)) << c.name;
    cloud_.clear_log();
    set_oauth([](auto& s) { s.hold_token_answers = true; });
    stopped_refresh_ = start({"refresh"});
    ASSERT_TRUE(stopped_refresh_);
    ASSERT_TRUE(cloud_.wait_for_arrivals("POST", "/oauth/token", 1, 60s)) << c.name;
    if (c.stopped) {
      ASSERT_EQ(::kill(stopped_refresh_->pid(), SIGSTOP), 0);
      // The answer waits for the program in its connection.
      set_oauth([](auto& s) { s.hold_token_answers = false; });
    }
    ASSERT_FALSE(delivered(task)) << c.name << ": the turn ended before the refresh went out";
    turn.end_turn();

    const std::string complete = "/agent-runtime/v1/tasks/" + task + "/complete";
    if (c.stopped)
      EXPECT_TRUE(cloud_.wait_for_requests("POST", complete, 5, 60s))
          << c.name << ": the outcome was given up";
    else
      EXPECT_FALSE(cloud_.wait_for_requests("POST", complete, 3, 12s))
          << c.name << ": the outcome went again and again while the refresh it waits for ran";
    EXPECT_FALSE(delivered(task)) << c.name;
    if (c.stopped)
      ASSERT_EQ(::kill(stopped_refresh_->pid(), SIGCONT), 0);
    else
      set_oauth([](auto& s) { s.hold_token_answers = false; });
    EXPECT_EQ(stopped_refresh_->wait_for(60s), std::optional<int>(0)) << c.name;
    stopped_refresh_.reset();
    EXPECT_TRUE(eventually([&] { return delivered(task); }, 60s)) << c.name << ": the outcome was lost";
    EXPECT_EQ(accepted(task), 1u) << c.name;
  }
  EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty());
}

// The access token of a running task dies by its life while `refresh` holds the sign-in on a token route
// that answers only after tens of seconds: the outcome's reloads find the sign-in being refreshed, and the
// outcome keeps going until the refresh has stored the new token.
TEST_F(SignInWaits, AnOutcomeWaitsPastAnotherProgramsRefreshOfItsDeadToken) {
  serve_until_online();
  ASSERT_FALSE(HasFatalFailure());
  const auto turn = enqueue_held_turn("doc-1", "answer_comment");
  const std::string& task = turn.task;
  ASSERT_TRUE(eventually([&] { return cloud_.task(task)->status == "running"; }, 60s));
  set_oauth([](auto& s) { s.hold_token_requests = true; });
  expires_in(-1s);
  stopped_refresh_ = start({"refresh"});
  ASSERT_TRUE(stopped_refresh_);
  ASSERT_TRUE(cloud_.wait_for_arrivals("POST", "/oauth/token", 1, 60s));
  cloud_.expire_access_tokens();
  ASSERT_FALSE(delivered(task)) << "the turn ended before the refresh went out";
  turn.end_turn();

  // The route answers some 25 s after the first refusal, or once the outcome has gone five times.
  const std::string complete = "/agent-runtime/v1/tasks/" + task + "/complete";
  ASSERT_TRUE(cloud_.wait_for_requests("POST", complete, 1, 60s));
  (void)cloud_.wait_for_requests("POST", complete, 5, 25s);
  EXPECT_FALSE(delivered(task));
  release_token_route();
  EXPECT_EQ(stopped_refresh_->wait_for(60s), std::optional<int>(0));
  stopped_refresh_.reset();
  EXPECT_TRUE(eventually([&] { return delivered(task); }, 60s)) << "the outcome was lost";
  EXPECT_EQ(accepted(task), 1u);
  EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty());
}

// The state folder on a small filesystem that fills up while tasks run and their access tokens run out:
// each refresh reaches the keyring but not the state file, and still counts; every outcome arrives.
TEST_F(SignInWaits, EveryOutcomeArrivesWhileTheStateFolderIsFull) {
  // A filesystem of the test's own, in a mount namespace of its own, where one can be made.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  const fs::path small = root_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
  test_support::make_state_dir(small / "state");
  for (const auto& entry : fs::directory_iterator(root_ / "state"))
    fs::copy(entry.path(), small / "state" / entry.path().filename(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_EQ(::mount((small / "state").c_str(), (root_ / "state").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);

  // Access tokens live 10 s, so each is due at once, and the ones the tasks were claimed with run out
  // before their turns (15 s) end.
  set_oauth([](auto& s) {
    s.enforce_lifetime = true;
    s.expires_in = 10;
  });
  expires_in(-1s);
  serve_until_online();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> tasks;
  for (int i = 0; i < 6; ++i)
    tasks.push_back(cloud_.enqueue_task("doc-" + std::to_string(i), "fake:silent:15000",
                                        {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}}));
  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(tasks.begin(), tasks.end(),
                           [&](const auto& t) { return cloud_.task(t)->status == "running"; });
      },
      60s));

  const fs::path filler = small / "filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  ASSERT_FALSE(config::update([](config::State& s) { s.discovery_enabled = !s.discovery_enabled; }))
      << "the state folder has room";
  const auto all_delivered = [&] {
    return std::all_of(tasks.begin(), tasks.end(), [&](const auto& t) { return delivered(t); });
  };
  const bool while_full = eventually(all_delivered, 90s);
  fs::remove(filler);
  EXPECT_TRUE(while_full || eventually(all_delivered, 60s)) << "outcomes lost";
  for (const auto& t : tasks) EXPECT_EQ(accepted(t), 1u) << t;
  EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty());

  auto stop = run({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  service_.reset();
  (void)::umount2((root_ / "state").c_str(), MNT_DETACH);
  (void)::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace quillory
