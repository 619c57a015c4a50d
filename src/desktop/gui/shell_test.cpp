#include "desktop/gui/shell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "base/platform_words.h"
#include "base/time_limits.h"
#include "desktop/gui/shell_test_support.h"
#include "state/daemon.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"
#include "testing/worker_host/slow_completions.h"
#include "worker/active_claims.h"

namespace quillory::gui_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using window_ui::WindowPane;

// A login item that only remembers what it was told.
class RecordingLoginItem final : public platform::OpenAtLogin {
 public:
  std::expected<void, platform::Error> set(bool enabled, std::string_view) override {
    calls.push_back(enabled);
    return {};
  }
  std::expected<bool, platform::Error> enabled() override { return !calls.empty() && calls.back(); }
  std::vector<bool> calls;
};

class CoreTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    env_.set("QUILLORY_DESKTOP_IPC_ADDR", "127.0.0.1:0");
    options_.feed_url = cloud_.base_url() + "/feed.json";
    options_.feed_limit = 3s;
    options_.login_item = [item = login_item_] { return item; };
    options_.discover_options = hooks_finding_nothing().discover_options;
  }

  // Starts the core services; their error text, or the empty text with `services_` filled.
  std::string start() {
    auto started = gui::start_core_services(std::make_shared<host::WorkerSlot>(), {}, options_);
    if (!started) return started.error();
    services_.emplace(std::move(*started));
    return {};
  }
  void stop() {
    if (!services_) return;
    if (services_->server) (void)services_->server->shutdown(1s);
    if (services_->lock) services_->lock->release_now();
    services_.reset();
  }
  void TearDown() override {
    stop();
    ShellTest::TearDown();
  }

  void serve_feed(std::string version, std::chrono::milliseconds delay = 0ms) {
    cloud_.route("GET", "/feed.json", [version, delay](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      const nlohmann::json entry{{"version", version},
                                 {"url", "https://example.invalid/q.tar.gz"},
                                 {"sha256", std::string(64, 'a')},
                                 {"notes_url", ""},
                                 {"sig", ""}};
      res.set_content(entry.dump(), "application/json");
    });
  }
  fs::path lock_file() const { return state_ / "daemon.lock"; }

  fake_cloud::FakeCloud cloud_;
  gui::CoreOptions options_;
  std::shared_ptr<RecordingLoginItem> login_item_ = std::make_shared<RecordingLoginItem>();
  std::optional<gui::CoreServices> services_;
};

TEST_F(CoreTest, StartsTheServiceRecordsTheBoundAddressAndAppliesOpenAtLogin) {
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(start(), "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string url = services_->server->url();
  EXPECT_THAT(err, HasSubstr("IPC listening on " + url + "\n"));
  EXPECT_THAT(url, ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(daemon::running_addr(state_), services_->server->bound_addr());
  EXPECT_EQ(login_item_->calls, std::vector<bool>{true});  // unset counts as on
  // The feed answered 404: the check is recorded with nothing pending.
  const auto state = config::load();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->last_update_check_at.has_value());
  EXPECT_FALSE(state->pending_update.has_value());
}

TEST_F(CoreTest, ANewerReleaseIsAnnouncedAndRecorded) {
  serve_feed("0.2.0");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(start(), "");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("update available: 0.1.18 \u2192 0.2.0 (install is user-initiated)\n"));
  auto state = config::load();
  ASSERT_TRUE(state && state->pending_update);
  EXPECT_EQ(state->pending_update->version, "0.2.0");
  stop();

  // The same version as the running one clears what was pending.
  serve_feed("0.1.18");
  ASSERT_EQ(start(), "");
  state = config::load();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->pending_update.has_value());
}

TEST_F(CoreTest, ChecksOffOrAFeedThatIsDownChangeNothing) {
  edit_state([](config::State& s) {
    s.open_at_login = false;
    s.auto_update_checks = false;
  });
  serve_feed("0.2.0");
  ASSERT_EQ(start(), "");
  EXPECT_TRUE(cloud_.requests("GET", "/feed.json").empty());
  EXPECT_EQ(login_item_->calls, std::vector<bool>{false});
  stop();

  edit_state([](config::State& s) { s.auto_update_checks = true; });
  options_.feed_url = "http://127.0.0.1:1/feed.json";
  ASSERT_EQ(start(), "");
  const auto state = config::load();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->last_update_check_at.has_value());
}

TEST_F(CoreTest, AFailingStartLeavesNoLockBehind) {
  // A port another program listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string addr;
    std::string error_start;
  };
  for (const auto& c :
       {Case{busy, "bind " + busy + ": "}, Case{"0.0.0.0:0", "ipc must bind loopback, got 0.0.0.0:"}}) {
    env_.set("QUILLORY_DESKTOP_IPC_ADDR", c.addr);
    EXPECT_THAT(start(), ::testing::StartsWith(c.error_start)) << c.addr;
    EXPECT_FALSE(fs::exists(lock_file())) << c.addr;
    EXPECT_TRUE(login_item_->calls.empty());
  }
  ::close(fd);
}

// ---- the pane at launch ----

class LaunchPaneTest : public ShellTest {
 protected:
  void set_up_machine(bool signed_in, bool paired, bool profiles) {
    edit_state([&](config::State& s) {
      if (signed_in) s.refresh_token = "r";
      if (paired) s.runtime_id = "rt";
    });
    if (profiles) (void)profile("Helper");
  }
  std::optional<WindowPane> pane(std::optional<std::string> open_window, bool at_login) {
    gui::LaunchContext launch{{"/usr/bin/quillory-desktop"}, std::move(open_window)};
    if (at_login) launch.args.push_back("--at-login");
    return gui::choose_launch_pane(launch);
  }
};

TEST_F(LaunchPaneTest, ASetUpMachineStartsSilentlyAtLoginUnlessAPaneIsForced) {
  set_up_machine(true, true, true);
  EXPECT_EQ(pane(std::nullopt, true), std::nullopt);
  EXPECT_EQ(pane(std::nullopt, false), WindowPane::Agents);
  struct Case {
    std::string value;
    WindowPane pane;
  };
  for (const auto& c : {Case{"settings", WindowPane::Settings}, Case{"Settings", WindowPane::Agents},
                        Case{" settings", WindowPane::Agents}, Case{"new", WindowPane::NewAgent},
                        Case{"diagnostics", WindowPane::Diagnostics}, Case{"", WindowPane::Agents}})
    EXPECT_EQ(pane(c.value, true), c.pane) << c.value;
}

TEST_F(LaunchPaneTest, AtLoginTheWindowOpensWhileTheMachineNeedsTheUser) {
  struct Case {
    std::string name;
    bool signed_in, paired, profiles;
    std::optional<WindowPane> pane;
  };
  const Case cases[] = {
      {"signed out", false, false, false, WindowPane::Agents},
      {"no runtime id", true, false, false, WindowPane::Agents},
      {"no profile yet", true, true, false, WindowPane::NewAgent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    set_up_machine(c.signed_in, c.paired, c.profiles);
    EXPECT_EQ(pane(std::nullopt, true), c.pane);
    EXPECT_EQ(pane("", true), c.pane.value_or(WindowPane::Agents));
  }
  // A profile store that cannot be read counts as having profiles.
  fs::remove_all(state_);
  set_up_machine(true, true, false);
  fs::create_directories(store_file());
  EXPECT_EQ(pane(std::nullopt, true), std::nullopt);
  EXPECT_EQ(pane(std::nullopt, false), WindowPane::Agents);
}

// ---- the whole shell on the fake toolkit ----

class RunShellTest : public CoreTest {
 protected:
  // Runs the shell on a thread of its own; `status_` holds its exit status once it returned.
  void launch(std::vector<std::string> args = {"/usr/bin/quillory-desktop"},
              std::optional<std::string> open_window = std::nullopt) {
    gui::ShellOptions options;
    options.make_backend = [this]() -> std::unique_ptr<gui::Backend> {
      auto backend = std::make_unique<FakeBackend>(shell_record_);
      shell_fake_ = backend.get();
      return backend;
    };
    options.launch = gui::LaunchContext{std::move(args), std::move(open_window)};
    options.timings = timings_;
    options.core = options_;
    options.exit_cell = &shell_cell_;
    options.helper_threads_limit = 10s;
    runner_ =
        std::thread([this, options = std::move(options)]() mutable { status_ = gui::run_shell(options); });
  }
  // Waits for the shell to return.
  std::optional<int> finish(std::chrono::milliseconds limit = 15s) {
    if (!eventually([&] { return status_.load() != -100; }, limit)) return std::nullopt;
    runner_.join();
    return status_.load();
  }
  void TearDown() override {
    if (runner_.joinable()) {
      if (shell_fake_ != nullptr) shell_fake_->quit();
      runner_.join();
    }
    CoreTest::TearDown();
  }

  // A signed-in, registered machine whose worker runs the scripted agent in the folder the program was
  // started from, `work_`, as the desktop program started from a workspace; the runtime's id.
  std::string worker_machine() {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(FAKE_AGENT, bin / "gemini");
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
    const std::string runtime_id = cloud_.add_runtime();
    if (!fake_cloud::sign_in_state(cloud_, runtime_id).stored) return {};
    edit_state([&](config::State& s) {
      s.allow_full_user_agent = true;
      s.default_workspace_roots = {work_.string()};
      s.auto_update_checks = false;
    });
    in_work_.emplace(work_);
    return runtime_id;
  }
  // A worker machine launched while the cloud holds its claim requests for `hold`, once the first has
  // arrived; the runtime's id and the id of the task the claim will return (both empty on a failure).
  std::pair<std::string, std::string> launch_with_claim_held(std::chrono::milliseconds hold) {
    const std::string runtime_id = worker_machine();
    if (runtime_id.empty()) return {};
    cloud_.set_reply_delay("POST", CLAIM, hold);
    const auto task_id = cloud_.enqueue_task("doc-1", "hello", {{"kind", "answer_comment"}});
    launch();
    if (!cloud_.wait_for_arrivals("POST", CLAIM, 1, 30s)) return {};
    return {runtime_id, task_id};
  }
  static inline const std::string CLAIM = "/agent-runtime/v1/tasks/claim";

  struct InFolder {
    fs::path before = fs::current_path();
    explicit InFolder(const fs::path& dir) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(before); }
  };
  std::optional<InFolder> in_work_;

  std::shared_ptr<Record> shell_record_ = std::make_shared<Record>();
  FakeBackend* shell_fake_ = nullptr;
  gui::ExitCell shell_cell_;
  std::thread runner_;
  std::atomic<int> status_{-100};
};

TEST_F(RunShellTest, NoDisplayEndsBeforeAnyCoreService) {
  shell_record_->init_error = "cannot open display";
  ::testing::internal::CaptureStderr();
  launch();
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error while building Quillory Desktop: cannot open display\n");
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_TRUE(login_item_->calls.empty());
  EXPECT_TRUE(cloud_.requests().empty());

  gui::ShellOptions none;
  none.make_backend = [] { return std::unique_ptr<gui::Backend>(); };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(gui::run_shell(none), 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("error while building Quillory Desktop: "));
}

TEST_F(RunShellTest, StartsWithTrayAndWindowAndQuitsFromTheMenu) {
  launch();
  ASSERT_TRUE(eventually([&] { return shell_record_->window.has_value(); }));
  ASSERT_TRUE(shell_record_->tray.has_value());
  EXPECT_TRUE(fs::exists(lock_file()));
  EXPECT_EQ(shell_record_->window->init_script, "window.__QUILLORY_PANE__ = \"agents\";");
  const auto first = shell_record_->tray->menu;
  EXPECT_EQ(first.front().label, platform_words::adapt_fixed("Connect this Mac to Quillory"));
  EXPECT_EQ(first[3].label, "Sign in to Quillory");
  // The refresh loop replaced the first menu, and the launch step asked the open page for its status.
  ASSERT_TRUE(eventually([&] { return shell_record_->count("apply_menu") >= 1; }));
  ASSERT_TRUE(
      eventually([&] { return shell_record_->count("eval: " + window_ui::refresh_status_script()) == 1; }));

  shell_fake_->act([](gui::BackendEvents& events) { events.on_menu_clicked("quit"); });
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(RunShellTest, AQuitDuringTheStartUpIsNotLost) {
  serve_feed("0.1.0", 1500ms);
  launch();
  // The service serves from before the feed check; its lock names the bound port.
  ASSERT_TRUE(
      eventually([&] { return fs::exists(lock_file()) && !daemon::running_addr(state_).ends_with(":0"); }));
  const std::string addr = daemon::running_addr(state_);
  const auto token = config::read_ipc_token();
  ASSERT_TRUE(token && !token->empty());
  httplib::Client client("http://" + addr);
  client.set_default_headers({{std::string(ipc::TOKEN_HEADER), *token}});
  const auto res = client.Post("/quit");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(shell_record_->tray.has_value());
  EXPECT_FALSE(shell_record_->window.has_value());
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(RunShellTest, ASignalQuitsLikeTheMenu) {
  launch({"/usr/bin/quillory-desktop", "--at-login"}, "settings");
  ASSERT_TRUE(eventually([&] { return shell_record_->window.has_value(); }));
  EXPECT_EQ(shell_record_->window->init_script, "window.__QUILLORY_PANE__ = \"settings\";");
  shell_fake_->act([](gui::BackendEvents& events) { events.on_quit_signal(); });
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(RunShellTest, ASecondInstanceRunsWithoutTheServiceAndKeepsTheFirstLock) {
  // Another live process owns the state directory's lock: it holds the record's flock, as a host does.
  fs::create_directories(state_);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    const daemon::LockInfo info{static_cast<std::uint32_t>(::getpid()), "127.0.0.1:17321",
                                "2026-01-01T00:00:00+00:00"};
    std::ofstream(lock_file()) << daemon::to_text(info);
    const int held = ::open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
    if (held < 0 || ::flock(held, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  // Whatever the test finds, the holder goes with it: a holder left behind keeps the test's output open.
  const std::shared_ptr<void> end_other(nullptr, [other](void*) {
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  });
  ::close(ready[1]);
  char mark = 0;
  ASSERT_EQ(::read(ready[0], &mark, 1), 1) << "the other process could not hold the lock";
  ::close(ready[0]);

  ::testing::internal::CaptureStderr();
  launch();
  ASSERT_TRUE(eventually([&] { return shell_record_->tray.has_value(); }));
  shell_fake_->act([](gui::BackendEvents& events) { events.on_menu_clicked("quit"); });
  EXPECT_EQ(finish(), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(fmt::format(
                       "failed to start IPC: daemon already running (pid {} on 127.0.0.1:17321)\n", other)));
  EXPECT_THAT(err, Not(HasSubstr("IPC listening")));
  EXPECT_TRUE(login_item_->calls.empty());
  ASSERT_TRUE(fs::exists(lock_file()));
  EXPECT_EQ(daemon::read_lock_path(lock_file())->pid, static_cast<std::uint32_t>(other));
}

TEST_F(RunShellTest, ATrayThatCannotBeCreatedEndsTheShell) {
  shell_record_->tray_error = "no tray";
  ::testing::internal::CaptureStderr();
  launch();
  EXPECT_EQ(finish(), 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("error while building Quillory Desktop: no tray\n"));
  EXPECT_FALSE(shell_record_->window.has_value());
  EXPECT_FALSE(fs::exists(lock_file()));
}

// The whole quit path with a real worker: the launch step brings the signed-in machine online, a task hangs
// in the agent, and the menu's Quit fails that claim once, takes the runtime offline and ends the agent.
TEST_F(RunShellTest, QuitFailsAHangingTaskOnceAndTakesTheRuntimeOffline) {
  const std::string runtime_id = worker_machine();
  ASSERT_FALSE(runtime_id.empty());
  const auto task_id = cloud_.enqueue_task("doc-hang", "fake:never", {{"kind", "answer_comment"}});

  const fs::path ours = fs::canonical(dir_.path());
  launch();
  const std::string start_path = "/agent-runtime/v1/tasks/" + task_id + "/start";
  ASSERT_TRUE(eventually(
      [&] {
        return !cloud_.requests("POST", start_path).empty() &&
               !test_support::processes_of(FAKE_AGENT, ours).empty();
      },
      30s));

  shell_fake_->act([](gui::BackendEvents& events) { events.on_menu_clicked("quit"); });
  EXPECT_EQ(finish(), 0);
  const auto task = cloud_.task(task_id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "failed");
  // The completion filter's fixed text for "cancelled: runtime shutting down".
  EXPECT_EQ(task->error_message, "agent execution failed");
  EXPECT_EQ(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/complete").size(), 1u);
  EXPECT_FALSE(cloud_.runtime_records().runtimes.at(runtime_id).online);
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_TRUE(eventually([&] { return test_support::processes_of(FAKE_AGENT, ours).empty(); }, 5s));
}

// The menu's Quit while a finished task's result is being resent to a slow cloud that refused it three
// times: the quit waits for it past its usual 3.5 s, and only then takes the runtime offline.
TEST_F(RunShellTest, QuitWaitsForAResultOnItsWay) {
  const std::string runtime_id = worker_machine();
  ASSERT_FALSE(runtime_id.empty());
  const std::string complete = "/agent-runtime/v1/tasks/[^/]+/complete";
  cloud_.set_reply_delay("POST", complete, 300ms);
  for (int i = 0; i < 3; ++i) cloud_.force_reply("POST", complete, 503, R"({"error":"busy"})");
  const auto task_id = cloud_.enqueue_task("doc-1", "hello", {{"kind", "answer_comment"}});
  launch();
  ASSERT_TRUE(cloud_.wait_for_requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/complete", 1, 30s));

  shell_fake_->act([](gui::BackendEvents& events) { events.on_menu_clicked("quit"); });
  EXPECT_EQ(finish(30s), 0);
  EXPECT_EQ(cloud_.task(task_id)->status, "completed");
  EXPECT_EQ(fake_cloud::accepted_completions(cloud_)[task_id], 1u);
  EXPECT_FALSE(cloud_.runtime_records().runtimes.at(runtime_id).online);
  EXPECT_FALSE(fs::exists(lock_file()));
}

// The menu's Quit 0.3 s into a claim request the cloud holds for 5 s, longer than the quit's usual 3.5 s:
// the shell ends only once the task that claim returned has been failed, so that no task is left claimed
// by a runtime that has gone.
TEST_F(RunShellTest, QuitWaitsForAClaimInFlightAndFailsWhatItReturns) {
  const auto [runtime_id, task_id] = launch_with_claim_held(5s);
  ASSERT_FALSE(task_id.empty());
  std::this_thread::sleep_for(300ms);

  shell_fake_->act([](gui::BackendEvents& events) { events.on_menu_clicked("quit"); });
  EXPECT_EQ(finish(30s), 0);
  // As the shell returns, the process would end: what the claim returned is answered by then.
  EXPECT_EQ(cloud_.task(task_id)->status, "failed");
  EXPECT_EQ(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/complete").size(), 1u);
  EXPECT_FALSE(cloud_.runtime_records().runtimes.at(runtime_id).online);
  EXPECT_FALSE(fs::exists(lock_file()));
}

// Two quit signals a second apart while the cloud holds the claim request past the quit's bound: the
// second gives the request up, and the shell ends soon after it rather than at the bound.
TEST_F(RunShellTest, ASecondSignalGivesUpAClaimInFlight) {
  const auto [runtime_id, task_id] = launch_with_claim_held(20s);
  ASSERT_FALSE(task_id.empty());

  const auto first = std::chrono::steady_clock::now();
  std::thread second([&] {
    std::this_thread::sleep_until(first + 1s);
    shell_fake_->act([](gui::BackendEvents& events) { events.on_quit_signal(); });
  });
  shell_fake_->act([](gui::BackendEvents& events) { events.on_quit_signal(); });
  EXPECT_EQ(finish(30s), 0);
  second.join();
  worker::hurry_completions(false);
  EXPECT_LT(std::chrono::steady_clock::now() - first, 1s + quit_limits::GOING_OFFLINE + 3s);
  EXPECT_FALSE(cloud_.runtime_records().runtimes.at(runtime_id).online);
  EXPECT_FALSE(fs::exists(lock_file()));
  // Granted to a host that has gone: never started.
  ASSERT_TRUE(cloud_.wait_for_requests("POST", CLAIM, 1, 40s));
  EXPECT_TRUE(cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/start").empty());
}

// The display goes away while the cloud holds a claim request (a log-out ends the session's display server,
// with or without the quit signal it also sends): the toolkit cannot go on, and ends the process as soon as
// the call returns. It returns only once the quit is over: the task the claim returned failed, the runtime
// offline.
class LostDisplay : public RunShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LostDisplay, ReturnsOnlyOnceTheQuitIsOver) {
  const bool signal_first = GetParam();
  const auto [runtime_id, task_id] = launch_with_claim_held(5s);
  ASSERT_FALSE(task_id.empty());
  auto returned = std::make_shared<std::promise<std::pair<bool, bool>>>();
  shell_fake_->act([&, returned, task = task_id, runtime = runtime_id](gui::BackendEvents& events) {
    if (signal_first) events.on_quit_signal();
    events.on_display_lost();
    returned->set_value(
        {cloud_.task(task)->status == "failed", cloud_.runtime_records().runtimes.at(runtime).online});
  });
  auto seen = returned->get_future();
  ASSERT_EQ(seen.wait_for(60s), std::future_status::ready);
  const auto [answered, online] = seen.get();
  EXPECT_TRUE(answered) << "the call returned before the claim's task was answered";
  EXPECT_FALSE(online) << "the call returned before the runtime went offline";
  EXPECT_EQ(finish(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(Shell, LostDisplay, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("DuringASignalsQuit") : std::string("Alone");
});

}  // namespace
}  // namespace quillory::gui_test
