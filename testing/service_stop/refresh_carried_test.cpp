// A refresh of the sign-in whose request went out, against a stand-in cloud that rotates refresh tokens
// (a spent one coming back revokes the sign-in) on a slow token route: a quit by a service manager, `stop`
// or Ctrl-C lets its answer arrive and be stored, so the next refresh needs no new login; a second Ctrl-C
// abandons it, saying so. A program that needs the sign-in waits behind another's refresh while that one
// runs, and is not held by a stopped one.
#include <fmt/format.h>
#include <sys/wait.h>

#include "base/time_limits.h"
#include "serve_fixture.h"

namespace quillory::service_stop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view TOKEN_ROUTE = "/oauth/token";

class RefreshCarried : public ServiceStop {
 protected:
  // The stored access token is due, so the next program that needs the sign-in refreshes it.
  void access_due() {
    ASSERT_TRUE(config::update([](config::State& s) { s.expires_at = datetime::now() - 1min; }));
  }
  void slow_token_route(std::chrono::milliseconds delay) {
    auto settings = cloud_.oauth_settings();
    settings.token_answer_delay = delay;
    cloud_.set_oauth(settings);
  }
  void hold_token_route(bool hold) {
    auto settings = cloud_.oauth_settings();
    settings.hold_token_requests = hold;
    cloud_.set_oauth(settings);
  }
  // The cloud carries a refresh out at once and holds its answer until let go.
  void hold_token_answers(bool hold) {
    auto settings = cloud_.oauth_settings();
    settings.hold_token_answers = hold;
    cloud_.set_oauth(settings);
  }
  [[nodiscard]] bool token_request_arrived(std::size_t count) {
    return cloud_.wait_for_arrivals("POST", TOKEN_ROUTE, count, 60s);
  }

  // A command line program started as a terminal starts one (its own group, Ctrl-C at its default).
  std::optional<process::Child> command(std::vector<std::string> words) {
    auto child = process::Child::spawn(
        {.program = STANDALONE.string(), .args = std::move(words), .cwd = root_ / "ws"});
    EXPECT_TRUE(child) << (child ? "" : child.error().text);
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  // `words` started with the access token due, once its own refresh has reached the token route.
  std::optional<process::Child> refreshing(std::vector<std::string> words) {
    access_due();
    const std::size_t before = cloud_.requests("POST", TOKEN_ROUTE).size();
    auto child = command(std::move(words));
    if (child && token_request_arrived(before + 1)) return child;
    ADD_FAILURE() << "no refresh reached the cloud";
    return std::nullopt;
  }

  // The process stopped (SIGSTOP: no signal it can see, as a frozen cgroup) for longer than its token
  // request's limit, then resumed.
  static void stopped_past_the_token_limit(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] {
      return slurp(fs::path("/proc") / std::to_string(pid) / "stat").find(") T ") != std::string::npos;
    }));
    std::this_thread::sleep_for(sign_in_limits::TOKEN_REQUEST + 5s);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
  }

  // The refresh token stored now is one the cloud still takes.
  [[nodiscard]] bool stored_refresh_token_is_live() const {
    auto stored = config::load();
    return stored && cloud_.oauth_records().refresh_tokens.contains(stored->refresh_token);
  }

  // Requests that reached the cloud, the token route's aside.
  [[nodiscard]] std::size_t requests_besides_tokens() const {
    std::size_t count = 0;
    for (const auto& request : cloud_.requests())
      if (request.path != TOKEN_ROUTE) ++count;
    return count;
  }

  // What a child still had to say on its error output, once it has ended.
  static std::string rest_of_err(process::Child& child) { return read_until(child.stderr_fd(), "\x01", 2s); }

  // The sign-in still stands: a refresh of it works without a new login, and the cloud revoked nothing.
  void next_refresh_works(const std::string& name) {
    slow_token_route(0ms);
    hold_token_route(false);
    hold_token_answers(false);
    auto refreshed = process::run({.program = STANDALONE.string(), .args = {"refresh"}}, 120s);
    ASSERT_TRUE(refreshed) << name;
    EXPECT_EQ(refreshed->status, 0) << name << ": " << refreshed->err;
    EXPECT_THAT(refreshed->err, Not(HasSubstr("login"))) << name;
    EXPECT_TRUE(cloud_.oauth_records().revoked_grants.empty())
        << name << ": the cloud saw a spent refresh token";
  }
};

// The service's own refresh (its status probe's) is out on a slow route when a service manager's SIGTERM
// or SIGHUP or `stop` comes: the service ends once the answer is stored. A route slower than `stop`'s own
// bound has `stop` wait on for it, saying why.
TEST_F(RefreshCarried, AServiceQuitLetsItsRefreshArriveAndBeStored) {
  struct Case {
    std::string quit;
    std::chrono::milliseconds route;
  };
  const auto past_stop = quit_limits::STOP_WAIT + 8s;
  static_assert(quit_limits::STOP_WAIT + 8s < sign_in_limits::TOKEN_REQUEST);
  for (const auto& [quit, route] :
       {Case{"TERM", 10s}, Case{"HUP", 10s}, Case{"stop", 10s}, Case{"stop", past_stop}}) {
    SCOPED_TRACE(fmt::format("{} on a {} ms route", quit, route.count()));
    auto service = start(STANDALONE);
    ASSERT_TRUE(service);
    access_due();
    slow_token_route(route);
    const std::size_t before = cloud_.requests("POST", TOKEN_ROUTE).size();
    std::thread poll([&] { (void)local(service->port).Get("/status"); });
    ASSERT_TRUE(token_request_arrived(before + 1));
    poll.join();
    if (quit == "stop") {
      auto stopped = process::run({.program = STANDALONE.string(), .args = {"stop"}}, 120s);
      ASSERT_TRUE(stopped);
      EXPECT_EQ(stopped->status, 0) << stopped->err;
      EXPECT_EQ(stopped->out.find("waiting for the service to store the refresh of the sign-in it sent") !=
                    std::string::npos,
                route > quit_limits::STOP_WAIT)
          << stopped->out;
      const auto [status, took] = stop_with(*service, "");
      EXPECT_EQ(status, 0) << slurp(root_ / "err");
    } else {
      const auto [status, took] = stop_with(*service, quit);
      EXPECT_EQ(status, 0) << slurp(root_ / "err");
      EXPECT_LT(took, quit_limits::SERVE_QUIT + sign_in_limits::REFRESH_HOLD);
    }
    EXPECT_THAT(slurp(root_ / "err"), HasSubstr("finishing the sign-in's refresh already sent"));
    next_refresh_works(quit);
  }
}

// Ctrl-C of a command whose own refresh is out: it ends as Ctrl-C ends it once the answer is stored, and
// does nothing more, however fast the process can end: a document command never sends its change.
TEST_F(RefreshCarried, CtrlCOfACommandLetsItsRefreshArriveAndBeStored) {
  const std::vector<std::vector<std::string>> commands = {
      {"refresh"},
      {"status"},
      {"docs", "publish", "--idempotency-key", "ctrl-c-1", "--markdown", "# Sent after Ctrl-C"}};
  for (const auto& words : commands) {
    SCOPED_TRACE(words.front());
    // The answer is held until the Ctrl-C has been taken, however slowly this machine runs.
    hold_token_answers(true);
    auto child = refreshing(words);
    ASSERT_TRUE(child);
    const std::size_t sent_before = requests_besides_tokens();
    const std::size_t mcp_before = cloud_.requests("POST", "/mcp").size();
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    EXPECT_THAT(read_until(child->stderr_fd(), "finishing the sign-in's refresh already sent", 60s),
                HasSubstr("finishing the sign-in's refresh already sent"));
    EXPECT_FALSE(ended(child->pid())) << "ended before the answer came";
    hold_token_answers(false);
    const auto status = child->wait_for(60s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 128 + SIGINT) << rest_of_err(*child);
    // A document request the command sent as it ended would arrive within moments.
    EXPECT_FALSE(cloud_.wait_for_arrivals("POST", "/mcp", mcp_before + 1, 1s)) << "sent after the Ctrl-C";
    EXPECT_EQ(requests_besides_tokens(), sent_before) << "a request went out after the Ctrl-C";
    next_refresh_works(words.front());
  }
}

// A second Ctrl-C does not wait for a token route that holds the answer: the command ends at once, saying
// in one line what that may cost.
TEST_F(RefreshCarried, ASecondCtrlCAbandonsTheRefreshSayingSo) {
  hold_token_route(true);
  auto child = refreshing({"refresh"});
  ASSERT_TRUE(child);
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  const std::string said = read_until(child->stderr_fd(), "a second Ctrl-C abandons it", 30s);
  EXPECT_THAT(said, HasSubstr("finishing the sign-in's refresh already sent"));
  ASSERT_EQ(child->wait_for(0ms), std::nullopt) << "ended without waiting for the answer";
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  const auto status = child->wait_for(10s);
  hold_token_route(false);
  ASSERT_TRUE(status) << "a second Ctrl-C left it running";
  EXPECT_EQ(*status, 128 + SIGINT);
  EXPECT_EQ(rest_of_err(*child),
            "quillory: abandoned the sign-in's refresh; the sign-in may need a new login (quillory-desktop "
            "login)\n");
}

// Behind another program's refresh that runs on a slow route, a command waits for it and goes on with
// what it stored: no failure, no second request.
TEST_F(RefreshCarried, ACommandBehindARunningSlowRefreshWaitsAndSucceeds) {
  for (const std::string word : {"refresh", "tools"}) {
    SCOPED_TRACE(word);
    slow_token_route(6s);
    const std::size_t before = cloud_.requests("POST", TOKEN_ROUTE).size();
    auto first = refreshing({"refresh"});
    ASSERT_TRUE(first);
    auto behind = process::run({.program = STANDALONE.string(), .args = {word}, .cwd = root_ / "ws"}, 120s);
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->status, 0) << behind->err;
    EXPECT_EQ(first->wait_for(60s), std::optional<int>(0)) << rest_of_err(*first);
    EXPECT_EQ(cloud_.requests("POST", TOKEN_ROUTE).size(), before + 1);
  }
}

// Behind another program stopped (Ctrl-Z) while its refresh is out, a command is not held: it answers at
// once, saying how to resume that program, never to end it; resumed, that program stores its refresh.
TEST_F(RefreshCarried, ACommandBehindAStoppedRefreshAnswersAtOnce) {
  hold_token_route(true);
  auto first = refreshing({"refresh"});
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] {
    return slurp(fs::path("/proc") / std::to_string(first->pid()) / "stat").find(") T ") != std::string::npos;
  }));
  const auto began = std::chrono::steady_clock::now();
  auto behind = process::run({.program = STANDALONE.string(), .args = {"refresh"}}, 120s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->status, 1);
  // Far less than the running refresh's bound, which it would have waited for: a sanitized command on a
  // loaded machine may take seconds to start and end.
  EXPECT_LT(took, sign_in_limits::TOKEN_REQUEST / 2) << "waited for a stopped program";
  EXPECT_EQ(behind->err,
            fmt::format("error: another program (pid {0}) is refreshing the sign-in but is stopped; "
                        "resume it (fg in its terminal, or: kill -CONT {0})\n",
                        first->pid()));
  ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
  hold_token_route(false);
  EXPECT_EQ(first->wait_for(60s), std::optional<int>(0)) << rest_of_err(*first);
  next_refresh_works("resumed");
}

// A second stop signal abandons the service's own refresh at once, saying so, whatever its quit was busy
// with when it came: here the worker's quit, whose failed task waits for that very refresh.
TEST_F(RefreshCarried, ASecondSignalAbandonsTheServicesRefreshAtOnce) {
  const auto task_id =
      cloud_.enqueue_task("doc-1", "fake:never", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});
  auto service = start(STANDALONE);
  ASSERT_TRUE(service);
  ASSERT_TRUE(start_worker(*service));
  ASSERT_TRUE(eventually([&] {
    return !cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/start").empty() &&
           !our_agents().empty();
  })) << slurp(root_ / "err");
  hold_token_route(true);
  access_due();
  const std::size_t before = cloud_.requests("POST", TOKEN_ROUTE).size();
  std::thread poll([&] { (void)local(service->port).Get("/status"); });
  ASSERT_TRUE(token_request_arrived(before + 1));
  poll.join();
  ASSERT_EQ(::kill(service->pid, SIGTERM), 0);
  // Signals of one kind do not queue: the second goes once the first has been taken.
  ASSERT_TRUE(eventually([&] { return slurp(root_ / "err").find("worker: stopping") != std::string::npos; }));
  ASSERT_EQ(::kill(service->pid, SIGTERM), 0);
  const auto [status, took] = stop_with(*service, "");
  EXPECT_EQ(status, 128 + SIGTERM) << slurp(root_ / "err");
  EXPECT_LT(took, 10s) << "the second signal left the refresh carried";
  EXPECT_THAT(slurp(root_ / "err"),
              HasSubstr("abandoned the sign-in's refresh; the sign-in may need a new login (quillory-desktop "
                        "login)\n"));
}

// A program stopped (Ctrl-Z, a frozen unit) while its refresh is out, for longer than the token request's
// limit, keeps the answer that arrived meanwhile: the time it was stopped does not count, so the sign-in
// stands and the cloud revokes nothing.
TEST_F(RefreshCarried, AServiceStoppedWhileItsRefreshIsOutKeepsTheAnswer) {
  auto service = start(STANDALONE);
  ASSERT_TRUE(service);
  access_due();
  slow_token_route(6s);
  const std::size_t before = cloud_.requests("POST", TOKEN_ROUTE).size();
  std::thread poll([&] { (void)local(service->port).Get("/status"); });
  ASSERT_TRUE(token_request_arrived(before + 1));
  poll.join();
  stopped_past_the_token_limit(service->pid);
  // Resumed, it stores the answer: its stored refresh token is the one the cloud handed out.
  EXPECT_TRUE(eventually([&] { return stored_refresh_token_is_live(); }, 30s)) << slurp(root_ / "err");
  const auto [status, took] = stop_with(*service, "TERM");
  EXPECT_EQ(status, 0) << slurp(root_ / "err");
  EXPECT_THAT(slurp(root_ / "err"), Not(HasSubstr("timed out")));
  next_refresh_works("service");
}

// The same for `refresh` stopped by Ctrl-Z beside a running service: resumed, it stores the answer and
// succeeds, and the service's worker keeps the sign-in.
TEST_F(RefreshCarried, ARefreshStoppedWhileTheServiceRunsKeepsTheAnswer) {
  auto service = start(STANDALONE);
  ASSERT_TRUE(service);
  ASSERT_TRUE(start_worker(*service));
  slow_token_route(6s);
  const std::size_t before = cloud_.requests("POST", TOKEN_ROUTE).size();
  auto child = command({"refresh"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(token_request_arrived(before + 1));
  stopped_past_the_token_limit(child->pid());
  const auto status = child->wait_for(60s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0) << rest_of_err(*child);
  EXPECT_TRUE(stored_refresh_token_is_live());
  const auto [service_status, took] = stop_with(*service, "TERM");
  EXPECT_EQ(service_status, 0) << slurp(root_ / "err");
  EXPECT_THAT(slurp(root_ / "err"), Not(HasSubstr("not logged in")));
  next_refresh_works("refresh");
}

}  // namespace
}  // namespace quillory::service_stop
