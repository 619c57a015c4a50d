// `quillory-desktop` as a tray application: start the core services (local service, `daemon.lock`,
// open-at-login, one desktop feed check) while the main thread waits, then build the tray and, by the
// launch rule, the Agents window, and hand the main thread to the toolkit's loop until a quit.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "desktop/gui/app.h"
#include "desktop/gui/backend.h"
#include "desktop/gui/core_services.h"
#include "desktop/gui/window_ui.h"
#include "base/time_limits.h"

namespace quillory::gui {

struct ShellOptions {
  std::function<std::unique_ptr<Backend>()> make_backend = make_default_backend;
  LaunchContext launch;
  Timings timings;
  CoreOptions core;
  ExitCell* exit_cell = &TRAY_APP_EXIT;
  // How long the local service may finish requests in progress once the loop has ended.
  std::chrono::milliseconds service_stop_limit{quit_limits::WINDOW_SERVICE};
  // How long to wait for the tray's and the launch step's threads once the loop has ended. The program
  // does not wait (they may be in cloud calls; it ends without running destructors); tests do.
  std::chrono::milliseconds helper_threads_limit{0};
};

// Runs the shell until it is quit; the exit status (0 after a quit, 1 when the shell cannot be built).
[[nodiscard]] int run_shell(ShellOptions options);

// The pane the window opens on at launch, or none: QUILLORY_DESKTOP_OPEN_WINDOW (compared exactly) always
// opens it; "--at-login" on a signed-in, paired machine with agent profiles opens nothing.
[[nodiscard]] std::optional<window_ui::WindowPane> choose_launch_pane(const LaunchContext& launch);

// Main thread, once the loop runs: the exit closure, the tray with its refresh loop, the launch thread and
// the window. A quit that arrived earlier ends the application here instead.
Status setup_hook(App& app, const LaunchContext& launch);

}  // namespace quillory::gui
