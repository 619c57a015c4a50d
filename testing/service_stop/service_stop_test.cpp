// How the headless service stops, seen from outside as a service manager and a local client see it: both
// programs run `serve` signed in to the stand-in cloud, with the worker running a task whose scripted agent
// never answers, and are stopped by a signal from a shell script or by POST /quit while a sign-in waits
// for the browser.
#include <condition_variable>
#include <mutex>

#include "testing/service_stop/serve_fixture.h"

namespace quillory::service_stop {
namespace {
int rounds() {
  const char* text = std::getenv("QUILLORY_STOP_ROUNDS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 20;
}

// The signal reaches the one thread that takes it, whichever threads the credential store and the HTTP
// client have started, and the stop is the orderly one: the hanging task is failed once, the runtime goes
// offline, the lock is gone and no agent is left.
TEST_F(ServiceStop, ASignalFromAServiceManagerStopsServeInOrder) {
  struct Case {
    fs::path program;
    std::string signal;
  };
  const std::vector<Case> cases{
      {DESKTOP, "TERM"}, {DESKTOP, "INT"}, {STANDALONE, "TERM"}, {STANDALONE, "INT"}};
  bool status_checked = false;
  for (const auto& c : cases) {
    for (int round = 0; round < rounds(); ++round) {
      const std::string what =
          c.program.filename().string() + " SIG" + c.signal + " round " + std::to_string(round);
      cloud_.clear_log();
      const auto task_id = cloud_.enqueue_task("doc-1", "fake:never",
                                               {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});
      auto service = start(c.program);
      ASSERT_TRUE(service) << what;
      auto client = local(service->port);
      auto started = client.Post("/start-worker", "", "application/json");
      ASSERT_TRUE(started) << what;
      ASSERT_EQ(started->status, 200) << what << started->body << slurp(root_ / "err");
      ASSERT_TRUE(eventually([&] {
        return !cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/start").empty() &&
               !our_agents().empty();
      })) << what
          << slurp(root_ / "err");

      if (!status_checked) {
        status_checked = true;
        auto status = client.Get("/status");
        ASSERT_TRUE(status);
        ASSERT_EQ(status->status, 200);
        std::vector<std::string> keys;
        const auto body = nlohmann::ordered_json::parse(status->body);
        for (const auto& [key, value] : body.items()) keys.push_back(key);
        EXPECT_THAT(keys,
                    ::testing::ElementsAre("base_url", "signed_in", "access_expired", "cloud_reachable",
                                           "runtime_paired", "worker_online", "connected", "status_line",
                                           "icon", "discovery_enabled", "open_at_login", "task_active",
                                           "runtime_id", "agents", "worker_heartbeat_age", "probed_at"))
            << status->body;
      }

      // The watcher's own mask shows them open while it waits in sigwaitinfo: it is the one thread that
      // takes them, and every other thread blocks them. Between two of its waits it blocks them too, so
      // the masks are read until it is seen waiting.
      std::map<std::string, unsigned long long> masks;
      std::vector<std::string> takers;
      const bool one_taker = eventually(
          [&] {
            masks = blocked_masks(service->pid);
            takers.clear();
            for (const auto& [thread, mask] : masks)
              if ((mask & (bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP))) !=
                  (bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP)))
                takers.push_back(thread);
            return takers.size() == 1;
          },
          10s);
      EXPECT_GT(masks.size(), 2u) << what;
      EXPECT_TRUE(one_taker) << what
                             << ": threads that take stop signals: " << ::testing::PrintToString(takers);

      const auto [status, took] = stop_with(*service, c.signal);
      EXPECT_EQ(status, 0) << what << slurp(root_ / "err");
      EXPECT_LT(took, 30s) << what;
      EXPECT_FALSE(fs::exists(root_ / "state" / "daemon.lock")) << what;
      EXPECT_EQ(completions(task_id), 1u) << what;
      EXPECT_EQ(cloud_.task(task_id)->status, "failed") << what;
      EXPECT_TRUE(went_offline()) << what;
      EXPECT_TRUE(eventually([&] { return our_agents().empty(); }, 5s)) << what;
      if (HasFailure()) return;
    }
  }
}

// A quit while POST /login waits for the browser: the sign-in is cancelled, the process ends (its
// callback port with it) and only then is the lock free for the next service.
TEST_F(ServiceStop, AQuitDuringAPendingSignInEndsTheProcess) {
  const fs::path browser_log = root_ / "browser.log";
  env_.set("BROWSER", fs::path(SERVE_AS_SERVICE).parent_path().parent_path().string() + "/shims/browser-log");
  env_.set("QUILLORY_BROWSER_LOG", browser_log.string());
  auto service = start(DESKTOP);
  ASSERT_TRUE(service);
  std::thread login([&] {
    auto client = local(service->port);
    (void)client.Post("/login", "", "application/json");
  });
  std::string url;
  ASSERT_TRUE(eventually([&] {
    url = slurp(browser_log);
    return !url.empty();
  })) << slurp(root_ / "err");
  static const std::regex CALLBACK("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, CALLBACK)) << url;
  const int callback_port = std::stoi(m[1]);
  const int probe = test_support::connect_loopback(callback_port);
  EXPECT_GE(probe, 0) << "the sign-in listens for the browser";
  if (probe >= 0) ::close(probe);

  const auto quit_at = std::chrono::steady_clock::now();
  auto stopped = process::run({.program = STANDALONE.string(), .args = {"stop"}}, 30s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 0) << stopped->err;
  EXPECT_THAT(stopped->out, ::testing::MatchesRegex("(.*\n)?daemon stopped \\([^\n]*\\)\n"));
  // The lock goes last: once stop has seen it gone, a second service may start, and it is the only one.
  auto second = start(STANDALONE, "out2");
  ASSERT_TRUE(second);
  std::string first_state = slurp(fs::path("/proc") / std::to_string(service->pid) / "stat");
  const auto close_paren = first_state.rfind(')');
  const char state = close_paren == std::string::npos ? 'X' : first_state.at(close_paren + 2);
  EXPECT_TRUE(state == 'X' || state == 'Z')
      << "the first service still runs beside the second: " << first_state;

  const auto [status, took] = stop_with(*service, "");
  EXPECT_EQ(status, 0) << slurp(root_ / "err");
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 30s);
  login.join();
  EXPECT_EQ(test_support::connect_loopback(callback_port), -1) << "the callback port is closed";

  const auto [second_status, second_took] = stop_with(*second, "TERM");
  EXPECT_EQ(second_status, 0);
}

// `serve` ends by _Exit once its stop is done: a second signal's drain of the open claims, running beside
// the orderly stop, must be over by then. The tasks are held in their start until that drain has begun,
// and the cloud takes 600 ms to answer each completion.
TEST_F(ServiceStop, ASecondSignalFailsEveryOpenClaimBeforeServeEnds) {
  fake_cloud::SlowCompletions slow(cloud_, 600ms, true);
  std::set<std::string> ids;
  for (const char* doc : {"doc-1", "doc-2", "doc-3", "doc-4"})
    ids.insert(cloud_.enqueue_task(doc, "hello", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}}));

  auto service = start(STANDALONE);
  ASSERT_TRUE(service);
  auto client = local(service->port);
  auto started = client.Post("/start-worker", "", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  ASSERT_TRUE(slow.wait_for_starts(4, 60s)) << slurp(root_ / "err");
  ASSERT_EQ(::kill(service->pid, SIGTERM), 0);
  // Signals of one kind do not queue: the second goes once the first has been taken.
  ASSERT_TRUE(eventually([&] { return slurp(root_ / "err").find("worker: stopping") != std::string::npos; }));
  ASSERT_EQ(::kill(service->pid, SIGTERM), 0);
  EXPECT_TRUE(slow.wait_for_a_completion(30s));
  slow.release_starts();
  const auto [status, took] = stop_with(*service, "");
  EXPECT_EQ(status, 0) << slurp(root_ / "err");
  const auto answered = slow.answered();
  EXPECT_EQ(std::set<std::string>(answered.begin(), answered.end()), ids) << slurp(root_ / "err");
  EXPECT_EQ(slow.entered().size(), 4u) << "every claim is failed once";
}

// A service manager's signal while a task's outcome is on its way to a slow cloud that refuses it at
// first: a finished task's result being resent, or the failures of the claims the stop finds open (their
// runs held in the cloud's start). The service ends only once every claimed task is completed, once.
TEST_F(ServiceStop, ASignalWaitsForEveryOutcomeOnItsWay) {
  const std::string complete = "/agent-runtime/v1/tasks/[^/]+/complete";
  struct Case {
    std::string what;
    fs::path program;
    std::string signal;
    bool hold_starts;
    int refusals;
  };
  const std::vector<Case> cases{
      {"a result resent", STANDALONE, "TERM", false, 2},
      {"a result resent", DESKTOP, "HUP", false, 2},
      {"open claims", STANDALONE, "INT", true, 1},
  };
  for (const auto& c : cases) {
    const std::string what = c.what + " " + c.program.filename().string() + " SIG" + c.signal;
    cloud_.clear_log();
    std::optional<fake_cloud::HeldStarts> held;
    if (c.hold_starts) held.emplace(cloud_);
    cloud_.set_reply_delay("POST", complete, 300ms);
    for (int i = 0; i < c.refusals; ++i) cloud_.force_reply("POST", complete, 503, R"({"error":"busy"})");
    std::set<std::string> ids;
    for (const char* doc : c.hold_starts ? std::vector<const char*>{"doc-1", "doc-2", "doc-3"}
                                         : std::vector<const char*>{"doc-1"})
      ids.insert(
          cloud_.enqueue_task(doc, "hello", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}}));

    auto service = start(c.program);
    ASSERT_TRUE(service) << what;
    ASSERT_TRUE(start_worker(*service)) << what;
    if (held)
      ASSERT_TRUE(held->wait_for_starts(ids.size(), 60s)) << what << slurp(root_ / "err");
    else
      ASSERT_TRUE(
          cloud_.wait_for_requests("POST", "/agent-runtime/v1/tasks/" + *ids.begin() + "/complete", 1, 60s))
          << what << slurp(root_ / "err");

    const auto [status, took] = stop_with(*service, c.signal);
    EXPECT_EQ(status, 0) << what << slurp(root_ / "err");
    EXPECT_LT(took, 30s) << what;
    const auto accepted = fake_cloud::accepted_completions(cloud_);
    for (const auto& id : ids) {
      EXPECT_EQ(accepted.count(id) ? accepted.at(id) : 0u, 1u) << what << slurp(root_ / "err");
      EXPECT_EQ(cloud_.task(id)->status, c.hold_starts ? "failed" : "completed") << what;
    }
    EXPECT_TRUE(went_offline()) << what;
    if (held) held->release_starts();
    cloud_.set_reply_delay("POST", complete, 0ms);
    if (HasFailure()) return;
  }
}

// `stop`, and the stop step of `restart`, while a finished task's result is still on its way to a cloud
// that holds it: the quit rightly takes longer than stop's first 3 s, so stop says once what it waits for
// and reports the service stopped only when it has ended; restart then brings up the one new service.
TEST_F(ServiceStop, StopWaitsWhileAResultIsOnItsWayToTheCloud) {
  struct Case {
    fs::path program;
    std::string command;
  };
  const std::vector<Case> cases{{STANDALONE, "stop"}, {DESKTOP, "stop"}, {STANDALONE, "restart"}};
  for (const auto& c : cases) {
    const std::string what = c.program.filename().string() + " " + c.command;
    cloud_.clear_log();
    fake_cloud::HeldCompletions held(cloud_);
    const auto task_id =
        cloud_.enqueue_task("doc-1", "hello", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});
    auto service = start(c.program);
    ASSERT_TRUE(service) << what;
    ASSERT_TRUE(start_worker(*service)) << what;
    ASSERT_TRUE(held.wait_for_a_completion(60s)) << what << slurp(root_ / "err");

    std::vector<std::string> args{c.command};
    if (c.command == "restart") args = {"restart", "--addr", "127.0.0.1:0"};
    auto stopping = process::Child::spawn({.program = c.program.string(),
                                           .args = args,
                                           .cwd = root_ / "ws",
                                           .out = process::Stdio::Pipe,
                                           .err = process::Stdio::Pipe});
    ASSERT_TRUE(stopping) << what;
    const std::string waiting = read_until(stopping->stdout_fd(), "\n", 30s);
    EXPECT_THAT(waiting, ::testing::HasSubstr("waiting for task results to reach the cloud")) << what;
    EXPECT_FALSE(ended(service->pid)) << what << ": the result is still held";
    held.release();

    std::string said;
    if (c.command == "restart") {
      said = read_until(stopping->stdout_fd(), "Daemon listening on ", 60s);
      EXPECT_THAT(said, ::testing::HasSubstr("daemon stopped (")) << what;
      EXPECT_THAT(said, ::testing::HasSubstr("Daemon listening on http://127.0.0.1:")) << what;
      // Exactly one service: the old one has ended, and the lock is the new one's.
      EXPECT_TRUE(ended(service->pid)) << what;
      auto info = daemon::read_lock_path(root_ / "state" / "daemon.lock");
      ASSERT_TRUE(info) << what;
      EXPECT_EQ(info->pid, static_cast<std::uint32_t>(stopping->pid())) << what;
    } else {
      said = read_until(stopping->stdout_fd(), "daemon stopped (", 60s);
      EXPECT_EQ(stopping->wait_for(30s), std::optional<int>(0)) << what;
      EXPECT_THAT(said, ::testing::HasSubstr("daemon stopped (")) << what << said;
      EXPECT_TRUE(ended(service->pid)) << what << ": stop returned while the service still ran";
    }
    EXPECT_THAT(waiting + said, ::testing::Not(::testing::HasSubstr("still shutting down"))) << what;
    const std::string all = waiting + said;
    std::size_t told = 0;
    for (auto at = all.find("waiting for task"); at != std::string::npos;
         at = all.find("waiting for task", at + 1))
      ++told;
    EXPECT_EQ(told, 1u) << what << ": " << all;

    const auto [status, took] = stop_with(*service, "");
    EXPECT_EQ(status, 0) << what << slurp(root_ / "err");
    EXPECT_EQ(held.answered(), std::vector<std::string>{task_id}) << what;
    EXPECT_TRUE(went_offline()) << what;
    if (c.command == "restart") {
      auto stopped = process::run({.program = STANDALONE.string(), .args = {"stop"}}, 60s);
      ASSERT_TRUE(stopped) << what;
      EXPECT_EQ(stopped->status, 0) << what << stopped->err;
      EXPECT_EQ(stopping->wait_for(30s), std::optional<int>(0)) << what;
    }
    if (!stopping->try_wait()) stopping->kill_group(SIGKILL);
    if (HasFailure()) return;
  }
}

// A write of the state folder killed half way leaves its temp file beside the file it was to replace. The
// next start takes such files away, and only those, once no other process is writing.
TEST_F(ServiceStop, AStartRemovesTheTempFilesAKilledWriteLeft) {
  const fs::path state = root_ / "state";
  const std::vector<std::string> leftovers{"state-0b6f3c1e-5d2a-4f8b-9c7e-1a2b3c4d5e6f.tmp",
                                           "agent_profiles-1c7a4d2f-6e3b-4a9c-8d1f-2b3c4d5e6f70.tmp",
                                           "document_sessions-2d8b5e3a-7f4c-4b0d-9e2a-3c4d5e6f7081.tmp",
                                           "harness_scan_cache-3e9c6f4b-8a5d-4c1e-af3b-4d5e6f708192.tmp"};
  const std::vector<std::string> others{"state-unfinished.tmp",
                                        "notes-0b6f3c1e-5d2a-4f8b-9c7e-1a2b3c4d5e6f.tmp"};
  for (const auto& name : leftovers) std::ofstream(state / name) << "{\n  \"base_url\": ";
  for (const auto& name : others) std::ofstream(state / name) << "kept";
  for (const auto& program : {STANDALONE, DESKTOP}) {
    auto service = start(program);
    ASSERT_TRUE(service);
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(state / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(state / name)) << name;
    const auto [status, took] = stop_with(*service, "TERM");
    EXPECT_EQ(status, 0) << slurp(root_ / "err");
    for (const auto& name : leftovers) std::ofstream(state / name) << "{";
  }
}

// A quit that comes while the worker's claim request is held by a slow cloud, 0.3 s into the hold: the cloud
// grants the task only after the quit began, to a runtime that must still be there to answer for it. Each
// quit waits for that claim and fails the task it returns, once, rather than leaving it claimed until its
// lease runs out.
TEST_F(ServiceStop, AQuitWaitsForAClaimInFlightAndFailsWhatItReturns) {
  const std::string claim = "/agent-runtime/v1/tasks/claim";
  struct Case {
    fs::path program;
    std::string quit;  // a signal's name, or "stop"
    std::chrono::milliseconds hold;
  };
  const std::vector<Case> cases{{STANDALONE, "TERM", 2400ms},
                                {STANDALONE, "TERM", 3000ms},
                                {DESKTOP, "TERM", 5000ms},
                                {STANDALONE, "stop", 3000ms},
                                {DESKTOP, "stop", 5000ms}};
  // The case needs the quit to reach the service before the cloud answers the claim. On a loaded machine
  // the signal's way through the script, or the stop command's start, may take longer than the hold: the
  // task then ran before the quit came, as it should, and the case did not happen. Such a round is run
  // again; a service that runs a task granted after its quit does so every time.
  constexpr int ATTEMPTS = 3;
  for (const auto& c : cases) {
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
      const std::string what = c.program.filename().string() + " " + c.quit + " claim held " +
                               std::to_string(c.hold.count()) + " ms, attempt " + std::to_string(attempt);
      cloud_.clear_log();
      cloud_.set_reply_delay("POST", claim, c.hold);
      const auto task_id =
          cloud_.enqueue_task("doc-1", "hello", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});
      auto service = start(c.program);
      ASSERT_TRUE(service) << what;
      ASSERT_TRUE(start_worker(*service)) << what;
      ASSERT_TRUE(cloud_.wait_for_arrivals("POST", claim, 1, 60s)) << what << slurp(root_ / "err");
      std::this_thread::sleep_for(300ms);

      if (c.quit == "stop") {
        auto stopped = process::run({.program = c.program.string(), .args = {"stop"}}, 60s);
        ASSERT_TRUE(stopped) << what;
        EXPECT_EQ(stopped->status, 0) << what << stopped->out << stopped->err;
        EXPECT_THAT(stopped->out, ::testing::HasSubstr("daemon stopped (")) << what;
      }
      const auto [status, took] = stop_with(*service, c.quit == "stop" ? "" : c.quit);
      EXPECT_EQ(status, 0) << what << slurp(root_ / "err");
      // The cloud has granted the claim by now, whether or not anyone was left to hear it.
      ASSERT_TRUE(cloud_.wait_for_requests("POST", claim, 1, c.hold + 30s)) << what;
      cloud_.set_reply_delay("POST", claim, 0ms);
      const std::string said = slurp(root_ / "err");
      const bool quit_came_after_the_grant = cloud_.task(task_id)->status == "completed" &&
                                             said.find("claimed while stopping") == std::string::npos;
      if (quit_came_after_the_grant && attempt < ATTEMPTS && !HasFailure()) continue;
      EXPECT_EQ(cloud_.task(task_id)->status, "failed") << what << said;
      EXPECT_EQ(completions(task_id), 1u) << what;
      EXPECT_TRUE(went_offline()) << what;
      if (HasFailure()) return;
      break;
    }
  }
}

// `stop` says it waits within its first seconds, counted from its own start: also while the service has
// not yet answered its quit request. The service here is a stand-in holding that request.
TEST_F(ServiceStop, StopSaysItWaitsBeforeItsQuitRequestIsAnswered) {
  httplib::Server stand_in;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  stand_in.Post("/quit", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return released; });
    res.set_content(R"({"ok":true})", "application/json");
  });
  const int port = stand_in.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { stand_in.listen_after_bind(); });
  auto lock = daemon::LockGuard::acquire(root_ / "state", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(lock);

  auto stopping = process::Child::spawn({.program = STANDALONE.string(),
                                         .args = {"stop"},
                                         .cwd = root_ / "ws",
                                         .out = process::Stdio::Pipe,
                                         .err = process::Stdio::Pipe});
  ASSERT_TRUE(stopping);
  const std::string waiting = read_until(stopping->stdout_fd(), "waiting for", 10s);
  EXPECT_THAT(waiting, ::testing::HasSubstr("waiting for task results to reach the cloud"));
  {
    std::lock_guard guard(mutex);
    released = true;
  }
  changed.notify_all();
  std::this_thread::sleep_for(200ms);
  lock->release_now();
  const std::string said = read_until(stopping->stdout_fd(), "daemon stopped (", 60s);
  EXPECT_EQ(stopping->wait_for(60s), std::optional<int>(0));
  EXPECT_THAT(said, ::testing::HasSubstr("daemon stopped ("));
  stand_in.stop();
  serving.join();
}

// A quit that takes longer than the outcomes' bound, as it may and still end in order: a finished task's
// result held by the cloud past that bound, a slow going-offline heartbeat, and a request that still runs
// when the service stops serving. `stop` sits it out and reports the service stopped.
TEST_F(ServiceStop, StopWaitsAsLongAsAQuitMayTake) {
  fake_cloud::HeldCompletions held(cloud_);
  const auto task_id =
      cloud_.enqueue_task("doc-1", "hello", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});
  auto service = start(STANDALONE);
  ASSERT_TRUE(service);
  ASSERT_TRUE(start_worker(*service));
  ASSERT_TRUE(held.wait_for_a_completion(60s)) << slurp(root_ / "err");
  cloud_.set_reply_delay("POST", "/agent-runtime/v1/runtimes/[^/]+/heartbeat", 10s);
  cloud_.set_reply_delay("POST", "/agent-runtime/v1/runtimes", 25s);
  std::thread registering([&] { (void)local(service->port).Post("/register", "", "application/json"); });
  ASSERT_TRUE(cloud_.wait_for_arrivals("POST", "/agent-runtime/v1/runtimes", 1, 30s));

  const auto began = std::chrono::steady_clock::now();
  auto stopped = process::run({.program = STANDALONE.string(), .args = {"stop"}}, 120s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 0) << stopped->out << stopped->err << slurp(root_ / "err");
  EXPECT_THAT(stopped->out, ::testing::HasSubstr("daemon stopped (")) << stopped->out;
  // What made this quit long: had it been short, the case shows nothing.
  EXPECT_GT(took, 17s);
  held.release();
  const auto [status, ended_after] = stop_with(*service, "");
  EXPECT_EQ(status, 0) << slurp(root_ / "err");
  cloud_.set_reply_delay("POST", "/agent-runtime/v1/runtimes", 0ms);
  registering.join();
  (void)task_id;
}

}  // namespace
}  // namespace quillory::service_stop
