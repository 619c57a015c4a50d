// The application handle of the desktop shell: the toolkit backend, the shared state every part of the
// shell reaches (the runtime record with the daemon lock and the worker slot, the tray host), the exit
// rules of the event loop, and the helper threads the tray and the launch step start.
//
// The tray, the window and the invoke commands only ever hold an `AppHandle`; the handle keeps the
// backend alive for threads that finish after the loop has ended.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "desktop/gui/backend.h"
#include "service/host.h"
#include "state/daemon.h"

namespace quillory::tray_ui {
class TrayHost;
}

namespace quillory::gui {

// A set-once cell for the closure that ends the application. Until a closure is stored, a call records
// that an exit was asked for, so that a quit which arrives while the shell is still starting is not lost.
class ExitCell {
 public:
  // Stores `end` unless a closure is there already (then `end` is dropped). True when an exit was asked
  // for before.
  bool set(std::function<void()> end);
  // Calls the stored closure, or remembers the request.
  void fire();
  [[nodiscard]] bool pending() const;
  [[nodiscard]] bool is_set() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> end_;
  bool pending_ = false;
};

// The process's cell, set by the setup hook of the running shell.
extern ExitCell TRAY_APP_EXIT;

// The shell's record of what the exit must release.
struct AppRuntime {
  host::WorkerSlotPtr worker_slot;
  std::mutex daemon_lock_mutex;
  std::optional<daemon::LockGuard> daemon_lock;
};

// Delays and limits of the shell's timers; tests shorten them.
struct Timings {
  std::chrono::milliseconds first_refresh{400};
  std::chrono::milliseconds refresh_interval{30000};
  std::chrono::milliseconds launch_delay{600};
  std::chrono::milliseconds menu_open_limit{120000};
};

// What the pane choice at launch reads of the process.
struct LaunchContext {
  std::vector<std::string> args;           // the program path included
  std::optional<std::string> open_window;  // QUILLORY_DESKTOP_OPEN_WINDOW when set and UTF-8
};
[[nodiscard]] LaunchContext launch_context_from(int argc, char** argv);

struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind = Kind::ExitRequested;
  std::optional<int> code;  // ExitRequested only
};

class App : public std::enable_shared_from_this<App> {
 public:
  App(std::unique_ptr<Backend> backend, ExitCell& exit_cell, Timings timings = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] Backend& backend() { return *backend_; }
  [[nodiscard]] ExitCell& exit_cell() { return exit_cell_; }
  [[nodiscard]] const Timings& timings() const { return timings_; }

  // Runs `task` on the main thread; the handle stays alive until it has run.
  void post(std::function<void(App&)> task);

  // Managed state; null until managed.
  void manage(std::shared_ptr<AppRuntime> runtime);
  void manage(std::shared_ptr<tray_ui::TrayHost> host);
  [[nodiscard]] std::shared_ptr<AppRuntime> runtime() const;
  [[nodiscard]] std::shared_ptr<tray_ui::TrayHost> tray_host() const;

  // Main thread. Without a code the exit is refused (the shell keeps running in the tray); with one the
  // loop ends and `exit_code` reports it.
  void request_exit(std::optional<int> code);
  [[nodiscard]] std::optional<int> exit_code() const;

  // Whether a status-notifier host shows the tray item: without one a closed window is iconified
  // instead of hidden, so that the application stays reachable.
  void set_tray_connected(bool connected) { tray_connected_ = connected; }
  [[nodiscard]] bool tray_connected() const { return tray_connected_; }

  // Starts `body` on a thread of its own that holds a handle of the application. When no thread can be
  // started the work is skipped with a line on stderr: false.
  bool spawn(std::function<void(App&)> body);
  // Asks the periodic threads to end (they also end with the process).
  void stop_threads();
  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }
  // Sleeps for `delay` unless the threads are asked to stop first; false when they were.
  bool sleep_for(std::chrono::milliseconds delay);
  // Waits until no thread started by `spawn` runs any more; false at the limit.
  bool wait_threads_idle(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Backend> backend_;
  ExitCell& exit_cell_;
  Timings timings_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppRuntime> runtime_;
  std::shared_ptr<tray_ui::TrayHost> tray_host_;
  std::optional<int> exit_code_;
  std::atomic<bool> tray_connected_{true};

  std::stop_source stop_;
  std::mutex threads_mutex_;
  std::condition_variable_any threads_cv_;
  int running_threads_ = 0;
};

using AppHandle = std::shared_ptr<App>;

// A quit from the tray, the page or a signal: the quit hook of the tray host's hooks when there is one
// (it holds the caller for up to 3.5 s, longer while a claim or an outcome is on its way, and then ends
// the application through its exit callback), else
// the exit at once. Main thread.
void quit_application(App& app);

// The run-event handler: an exit requested without a code is prevented; on exit the daemon lock is
// released and the claim loop is told to stop (not awaited).
void on_run_event(App& app, const RunEvent& event);

}  // namespace quillory::gui
