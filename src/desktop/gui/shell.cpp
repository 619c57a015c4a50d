#include "desktop/gui/shell.h"

#include <fmt/core.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/run_clock.h"
#include "base/time_limits.h"
#include "desktop/gui/invoke.h"
#include "desktop/tray_ui/tray_host.h"
#include "desktop/tray_ui/tray_ui.h"
#include "lib.h"
#include "profiles/agent_profiles.h"
#include "service/recovery.h"
#include "state/config.h"
#include "state/daemon.h"
#include "worker/active_claims.h"

namespace quillory::gui {
namespace {

// Brings the local agent online shortly after the start, then shows the result in the tray and the page.
void launch_thread(App& app) {
  if (!app.sleep_for(app.timings().launch_delay)) return;
  auto host = app.tray_host();
  if (!host) return;
  // A locked keyring: the tray says so once, shows the keyring's dialog and looks again, as the headless
  // service does, until it can read the sign-in; a quit ends the wait, not the dialog.
  actions::ensure_local_agent_when_readable(
      host->hooks, actions::keyring_retry_interval(), app.stop_token(),
      [&app](const std::string& line) {
        fmt::print(stderr, "{}\n", line);
        std::fflush(stderr);
        tray_ui::refresh_menu(app);
      },
      true);
  tray_ui::refresh_menu(app);
  app.post([](App& app) { window_ui::request_status_refresh(app); });
}

// What the toolkit reports, routed to the shell's handlers.
class Shell final : public BackendEvents {
 public:
  Shell(std::shared_ptr<App> app, LaunchContext launch) : app_(std::move(app)), launch_(std::move(launch)) {}

  void on_ready() override {
    if (auto ready = setup_hook(*app_, launch_); !ready) {
      fmt::print(stderr, "error while building Quillory Desktop: {}\n", ready.error());
      app_->request_exit(1);
    }
  }
  bool on_window_close_requested() override {
    return on_window_event(*app_, WindowEvent{WindowEvent::Kind::CloseRequested});
  }
  void on_window_destroyed() override {
    (void)on_window_event(*app_, WindowEvent{WindowEvent::Kind::Destroyed});
  }
  void on_menu_clicked(const std::string& id) override { tray_ui::handle_menu_event(*app_, id); }
  void on_tray_pressed() override {
    if (auto host = app_->tray_host()) host->mark_menu_open();
  }
  void on_tray_connection_changed(bool connected) override { app_->set_tray_connected(connected); }
  void on_invoke(const std::string& message_json, ReplyFn reply) override {
    invoke_handler(*app_, message_json, std::move(reply));
  }
  void on_quit_signal() override {
    // A second signal while the quit hook runs cuts the quit's waits short: claim requests in flight are
    // given up and completions go without their resend pauses.
    if (quitting_.exchange(true)) {
      worker::hurry_completions(true);
      return;
    }
    // Off the loop, which takes the second signal while the quit waits; the quit ends the loop itself.
    auto host = app_->tray_host();
    if (host && host->hooks.on_quit && app_->spawn([over = quit_over_, quit = host->hooks.on_quit](App&) {
          quit();
          over->fire();
        }))
      return;
    quit_application(*app_);
    quit_over_->fire();
  }
  void on_display_lost() override {
    std::fputs("gui: the display is gone; quitting\n", stderr);
    if (quitting_.exchange(true)) {
      quit_over_->wait(quit_limits::LONGEST_QUIT + sign_in_limits::REFRESH_HOLD);
      return;
    }
    quit_application(*app_);
    quit_over_->fire();
  }

 private:
  std::shared_ptr<App> app_;
  LaunchContext launch_;
  std::atomic<bool> quitting_{false};
  // The quit a stop signal began has run to its end. Shared with the thread that runs it, which may still
  // be ending after the shell is gone.
  struct QuitOver {
    std::mutex mutex;
    std::condition_variable cv;
    bool over = false;
    void fire() {
      {
        std::lock_guard lock(mutex);
        over = true;
      }
      cv.notify_all();
    }
    // Counted as the quit's own waits are, in the time the process could act.
    void wait(std::chrono::milliseconds limit) {
      const run_clock::Deadline deadline(limit);
      std::unique_lock lock(mutex);
      while (!over && !deadline.passed()) (void)cv.wait_for(lock, deadline.left());
    }
  };
  std::shared_ptr<QuitOver> quit_over_ = std::make_shared<QuitOver>();
};

}  // namespace

std::optional<window_ui::WindowPane> choose_launch_pane(const LaunchContext& launch) {
  using window_ui::WindowPane;
  if (launch.open_window) {
    if (launch.open_window->empty()) return window_ui::launch_pane();
    return window_ui::pane_for(*launch.open_window);
  }
  bool at_login = false;
  for (const auto& arg : launch.args) at_login = at_login || arg == "--at-login";
  if (!at_login) return window_ui::launch_pane();
  // A machine that is set up starts silently in the tray at login.
  const auto facts = window_ui::launch_facts();
  if (facts.signed_in && facts.paired && facts.has_profiles) return std::nullopt;
  return window_ui::launch_pane();
}

Status setup_hook(App& app, const LaunchContext& launch) {
  std::weak_ptr<App> weak = app.shared_from_this();
  const bool quit_pending = app.exit_cell().set([weak] {
    if (auto app = weak.lock()) app->post([](App& app) { app.request_exit(0); });
  });
  // A quit that came while the core services started: no tray, no window, no launch thread.
  if (quit_pending) {
    app.request_exit(0);
    return {};
  }
  if (auto installed = tray_ui::install_tray(app); !installed) return installed;
  if (auto host = app.tray_host()) {
    std::lock_guard lock(host->tray_mutex);
    host->tray_installed = true;
  }
  tray_ui::spawn_refresh_loop(app);
  app.spawn(launch_thread);
  if (auto pane = choose_launch_pane(launch)) (void)window_ui::open(app, *pane);
  return {};
}

int run_shell(ShellOptions options) {
  std::unique_ptr<Backend> backend = options.make_backend ? options.make_backend() : nullptr;
  if (!backend) {
    std::fputs("error while building Quillory Desktop: this build has no window toolkit\n", stderr);
    return 1;
  }
  ExitCell& cell = *options.exit_cell;
  // Only the launch thread, which waits for the sign-in, may raise the keyring's dialog: the menu, the
  // window and the local service report a locked keyring instead of waiting on it.
  secret::set_process_may_ask(false);
  auto app = std::make_shared<App>(std::move(backend), cell, options.timings);
  Shell shell(app, options.launch);
  // The display comes first: without one nothing may start (open-at-login would be switched on for a
  // program that cannot run there).
  if (auto ready = app->backend().init(&shell); !ready) {
    fmt::print(stderr, "error while building Quillory Desktop: {}\n", ready.error());
    return 1;
  }

  auto slot = std::make_shared<host::WorkerSlot>();
  auto on_exit = [&cell] { cell.fire(); };
  std::optional<ipc::Server> server;
  std::optional<daemon::LockGuard> lock;
  ipc::Hooks hooks;
  std::string service_down;
  std::optional<std::filesystem::path> recorded_in;
  if (auto core = start_core_services(slot, on_exit, options.core)) {
    server = std::move(core->server);
    hooks = std::move(core->hooks);
    lock = std::move(core->lock);
  } else {
    fmt::print(stderr, "failed to start IPC: {}\n", core.error());
    // Degraded: no local service and no lock, so the start-worker hook refuses every start.
    hooks = core_hooks(slot, on_exit, options.core);
    const std::string addr = ipc::resolve_addr();
    service_down = service_down_reason(core.error(), addr);
    // Without `daemon.lock` nothing else would find this process: `stop` could not end it, and it would
    // go on writing the state folder after the user removed it.
    if (auto dir = config::dir()) {
      if (auto recorded = daemon::record_without_service(*dir, addr, service_down))
        recorded_in = *dir;
      else
        fmt::print(stderr, "daemon: cannot record the tray without its service: {}\n",
                   recorded.error().text());
    }
  }
  auto runtime = std::make_shared<AppRuntime>();
  runtime->worker_slot = slot;
  runtime->daemon_lock = std::move(lock);
  app->manage(runtime);
  app->manage(
      std::make_shared<tray_ui::TrayHost>(std::move(hooks), options.timings.menu_open_limit, service_down));

  // A quit during the start-up (the feed check may take 15 s) ends the application before any window.
  if (!cell.pending()) app->backend().run();
  on_run_event(*app, RunEvent{RunEvent::Kind::Exit, std::nullopt});
  app->stop_threads();
  if (server) (void)server->shutdown(options.service_stop_limit);
  if (options.helper_threads_limit > std::chrono::milliseconds(0))
    (void)app->wait_threads_idle(options.helper_threads_limit);
  if (recorded_in) daemon::release_without_service(*recorded_in);
  std::fflush(stdout);
  std::fflush(stderr);
  return app->exit_code().value_or(0);
}

}  // namespace quillory::gui

namespace quillory {

int run_shell(int argc, char** argv) {
  gui::ShellOptions options;
  options.launch = gui::launch_context_from(argc, argv);
  return gui::run_shell(std::move(options));
}

}  // namespace quillory
