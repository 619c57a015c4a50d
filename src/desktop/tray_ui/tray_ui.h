// The tray item: a status line that says in one phrase whether this machine is connected and working, a
// line about the local agent, a recovery entry when sign-in, registration or the connection needs the
// user, and entries that open the window, the account page and quit. Every refresh of its menu first
// restarts the local worker when the user is signed in and the worker's heartbeat has gone stale.
//
// Refreshes run on threads of their own and are numbered: only the newest may change the menu, and not
// while the user has it open. The menu itself is built and set on the main thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "desktop/gui/app.h"
#include "desktop/gui/backend.h"
#include "desktop/tray_ui/tray_host.h"
#include "service/status.h"
#include "state/config.h"

namespace quillory::tray_ui {

inline constexpr std::string_view TRAY_ID = "app.quillory.desktop";
inline constexpr std::string_view TRAY_TITLE = "Quillory Desktop";

// "Running a document task", "No agent ready — open Agents…" or "Standing by · {agent}".
[[nodiscard]] std::string work_line(const status::Snapshot& snapshot);
// The menu for a snapshot; `account_host` names the account page's site in "Open {}…". With
// `service_down` (why the local service did not start) a line under the work line says so.
[[nodiscard]] gui::MenuModel build_menu(const status::Snapshot& snapshot, std::string_view account_host,
                                        std::string_view service_down = {});
// The account page's host as the menu names it.
[[nodiscard]] std::string account_host();

// Whether a refresh restarts the local worker first: signed in, and no runtime id, no heartbeat, or a
// heartbeat older than `stale` (under 1 s counts as 45 s).
[[nodiscard]] bool needs_worker_restart(const config::State& state, std::chrono::nanoseconds stale,
                                        datetime::Time now);

// Main thread. Creates the tray item with a first menu built from the stored state without probing the
// cloud or the agent software.
gui::Status install_tray(gui::App& app);
// Main thread. Replaces the menu unless refresh `number` is no longer the newest or the menu is open.
void apply_menu(gui::App& app, const status::Snapshot& snapshot, const std::string& host,
                std::uint64_t number);
// Any thread: starts one numbered refresh on a thread of its own.
void refresh_menu(gui::App& app);
// The periodic refresh: once shortly after the start, then every 30 s.
void spawn_refresh_loop(gui::App& app);
// Main thread: a click on the menu entry `id`.
void handle_menu_event(gui::App& app, std::string_view id);

}  // namespace quillory::tray_ui
