// The one window of the desktop application, the Agents window: opening it (or bringing it back) on a
// pane, telling an open page to switch panes or refresh its status, hiding it on close, and choosing the
// pane a launch opens on. The core reaches an open page only through the two page hooks, by script.
#pragma once
#include <string>
#include <string_view>

#include "desktop/gui/app.h"
#include "desktop/gui/backend.h"

namespace quillory::window_ui {

enum class WindowPane { Agents, NewAgent, Settings, Diagnostics };

// "agents", "agents/new", "settings", "diagnostics".
[[nodiscard]] std::string_view route(WindowPane pane);
// "new" and "agents/new" the wizard, "settings", "diagnostics"; every other text (compared exactly) Agents.
[[nodiscard]] WindowPane pane_for(std::string_view text);

// The window as it is built for a first open on `pane`.
[[nodiscard]] gui::WindowSpec window_spec(WindowPane pane);
// The scripts run in an open page.
[[nodiscard]] std::string show_pane_script(WindowPane pane);
[[nodiscard]] std::string refresh_status_script();

// Main thread. Shows the window on `pane`, building it the first time; the first failing window
// operation is the error.
gui::Status open(gui::App& app, WindowPane pane);
// What the launch rules read: the stored state (the defaults when it cannot be read) and the profile
// store, where a list that fails counts as having profiles.
struct LaunchFacts {
  bool signed_in = false;
  bool paired = false;
  bool has_profiles = true;
};
[[nodiscard]] LaunchFacts launch_facts();
// NewAgent for a signed-in, paired machine without agent profiles (a profile list that fails counts as
// having some); Agents otherwise.
[[nodiscard]] WindowPane launch_pane();
// After the window was hidden or destroyed. Nothing on this platform depends on it yet: there is no
// Dock icon to switch off.
void on_window_closed(gui::App& app);
// Main thread. Asks an open page to fetch its status now.
void request_status_refresh(gui::App& app);
// Main thread. What closing does: hide the window, or iconify it while no tray host shows the tray item.
void close_window(gui::App& app);

}  // namespace quillory::window_ui

namespace quillory::gui {

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };
  Kind kind = Kind::CloseRequested;
};
// Main thread. True lets a close proceed; closing only ever hides the window.
bool on_window_event(App& app, const WindowEvent& event);

}  // namespace quillory::gui
