/*
 * Turns a status snapshot into the tray menu and keeps that menu current. A refresh takes a
 * number, works on its own thread, then posts its snapshot to the main thread, where apply_menu
 * drops it if outdated or marks it pending if the menu is open. A click ends the open state,
 * replays a pending refresh and is then dispatched on the entry's id. The tray host's generation
 * counter and pending flag connect these steps.
 */
#include "desktop/tray_ui/tray_ui.h"

#include <fmt/core.h>

#include "base/platform_words.h"
#include "desktop/commands/commands_settings.h"
#include "desktop/commands/commands_status.h"
#include "desktop/gui/window_ui.h"
#include "profiles/agent_profiles.h"
#include "service/product.h"
#include "service/recovery.h"

namespace quillory::tray_ui {
namespace {

using gui::MenuItem;

MenuItem item(std::string id, std::string label, bool enabled) {
  return MenuItem{MenuItem::Kind::Item, std::move(id), std::move(label), enabled};
}
MenuItem separator() {
  return MenuItem{MenuItem::Kind::Separator, {}, {}, false};
}

// An empty result means no clickable entry; build_menu then looks at the keyring case separately.
std::string_view recovery_label(std::string_view action) {
  if (action == "retry") return "Try again";
  if (action == "register") return platform_words::adapt_fixed("Connect this Mac");
  if (action == "sign_in") return "Sign in to Quillory";
  return {};
}

// Either token is enough, so a state that holds just a refresh token counts as signed in.
bool signed_in(const config::State& state) {
  return !state.access_token.empty() || !state.refresh_token.empty();
}

void open_window_on(gui::App& app, window_ui::WindowPane pane) {
  (void)window_ui::open(app, pane);
}

}  // namespace

std::string work_line(const status::Snapshot& snapshot) {
  if (snapshot.task_active) return "Running a document task";
  const std::string name = commands::default_agent_name(snapshot.agents);
  // This compares with the exact text default_agent_name gives when no agent is ready, so the two
  // wordings must change together.
  if (name == "None ready") return "No agent ready \u2014 open Agents\u2026";
  return fmt::format("Standing by \u00b7 {}", name);
}

// Disabled items serve as lines of text. The ids of the enabled ones are what handle_menu_event
// matches, so an id changed here must change there too.
gui::MenuModel build_menu(const status::Snapshot& snapshot, std::string_view account_host,
                          std::string_view service_down) {
  gui::MenuModel menu;
  menu.push_back(item("status", std::string(actions::product::headline(snapshot)), false));
  menu.push_back(item("work", work_line(snapshot), false));
  if (!service_down.empty())
    menu.push_back(item("service", fmt::format("Local service not running: {}", service_down), false));
  if (auto label = recovery_label(snapshot.recovery_action); !label.empty()) {
    menu.push_back(separator());
    menu.push_back(item("recovery:" + snapshot.recovery_action, std::string(label), true));
  } else if (snapshot.recovery_action == status::UNLOCK_KEYRING) {
    // Only the user can give the keyring its password: the entry names the command and cannot be clicked.
    menu.push_back(separator());
    menu.push_back(item("recovery:" + snapshot.recovery_action, snapshot.recovery_label, false));
  }
  menu.push_back(separator());
  menu.push_back(item("agents_window", "Open Quillory Agents\u2026", true));
  menu.push_back(item("settings_window", "Settings\u2026", true));
  menu.push_back(separator());
  menu.push_back(item("open_account", fmt::format("Open {}\u2026", account_host), true));
  menu.push_back(item("quit", "Quit Quillory Desktop", true));
  return menu;
}

std::string account_host() {
  return commands::host_of(actions::account_url());
}

bool needs_worker_restart(const config::State& state, std::chrono::nanoseconds stale, datetime::Time now) {
  if (!signed_in(state)) return false;
  if (state.runtime_id.empty() || !state.worker_heartbeat_at) return true;
  if (stale < std::chrono::seconds(1)) stale = std::chrono::seconds(45);
  // The comparison is strict: with a 45 s limit a heartbeat aged exactly 45 s is still fresh, and
  // one dated in the future gives a negative age and causes no restart.
  return now - *state.worker_heartbeat_at > stale;
}

gui::Status install_tray(gui::App& app) {
  auto source = status::load_source();
  // If the stored state cannot be loaded, an empty source stands in, so the tray item is still
  // created.
  const status::Source read = source ? std::move(*source) : status::Source{};
  status::Options options;
  options.heartbeat_stale = std::chrono::seconds(45);
  options.use_cached_agents = true;
  const status::Snapshot snapshot = status::build_from(read, options);
  auto host = app.tray_host();
  gui::TraySpec spec{std::string(TRAY_ID), std::string(TRAY_TITLE),
                     build_menu(snapshot, account_host(), host ? host->service_down : std::string())};
  return app.backend().create_tray(spec);
}

void apply_menu(gui::App& app, const status::Snapshot& snapshot, const std::string& host,
                std::uint64_t number) {
  auto tray = app.tray_host();
  if (!tray || number != tray->generation) return;
  // Asked before building, after building and under the lock: the user may open the menu meanwhile.
  if (tray->should_defer_set_menu()) {
    // The withheld menu is not kept. The flag makes the next click start a new refresh, which
    // reads the state afresh.
    tray->refresh_pending = true;
    return;
  }
  const gui::MenuModel menu = build_menu(snapshot, host, tray->service_down);
  if (tray->should_defer_set_menu()) {
    tray->refresh_pending = true;
    return;
  }
  // Held through the last check and the replacement, so tray_installed cannot change between its
  // test and the backend call.
  std::lock_guard lock(tray->tray_mutex);
  if (tray->should_defer_set_menu()) {
    tray->refresh_pending = true;
    return;
  }
  if (tray->tray_installed) (void)app.backend().apply_menu(menu);
  tray->refresh_pending = false;
}

void refresh_menu(gui::App& app) {
  auto tray = app.tray_host();
  if (!tray) return;
  // Raising the counter outdates every earlier refresh at once: after two quick calls the numbers
  // are 1 and 2, and 1 fails each later comparison.
  const std::uint64_t number = ++tray->generation;
  app.spawn([number](gui::App& app) {
    auto tray = app.tray_host();
    if (!tray || number != tray->generation) return;
    // The restart comes before the snapshot so that the menu describes the state after it. If the
    // config cannot be loaded, the restart is skipped but the menu is still refreshed.
    if (auto state = config::load();
        state && needs_worker_restart(*state, tray->hooks.heartbeat_stale, datetime::now()))
      (void)actions::ensure_local_agent(tray->hooks);
    status::Snapshot snapshot = actions::snapshot(tray->hooks);
    std::string host = account_host();
    if (number != tray->generation) return;
    // The closure owns the snapshot and host because this thread's locals are gone by the time the
    // main thread runs it.
    app.post([snapshot = std::move(snapshot), host = std::move(host), number](gui::App& app) {
      apply_menu(app, snapshot, host, number);
    });
  });
}

void spawn_refresh_loop(gui::App& app) {
  app.spawn([](gui::App& app) {
    // A false result from sleep_for ends the loop and with it the thread.
    if (!app.sleep_for(app.timings().first_refresh)) return;
    refresh_menu(app);
    while (app.sleep_for(app.timings().refresh_interval)) {
      // Without a tray host the round is skipped but the loop goes on, so a host added later is
      // picked up.
      if (app.tray_host()) refresh_menu(app);
    }
  });
}

void handle_menu_event(gui::App& app, std::string_view id) {
  auto tray = app.tray_host();
  if (!tray) return;
  tray->clear_menu_open();
  // The exchange reads and clears the flag in one step, so one withheld refresh is replayed once,
  // whichever entry was clicked.
  if (tray->refresh_pending.exchange(false)) refresh_menu(app);
  const ipc::Hooks hooks = tray->hooks;
  if (id == "quit") {
    gui::quit_application(app);
  } else if (id == "open_account") {
    // Only an address that passes the cloud base-URL rule reaches the browser.
    app.spawn([](gui::App&) { (void)commands::ui_open_account(); });
  } else if (id == "agents_window") {
    // A failed listing leads to the Agents pane; the new-agent pane needs a successful listing
    // that is empty.
    auto profiles = agent_profiles::list();
    open_window_on(
        app, profiles && profiles->empty() ? window_ui::WindowPane::NewAgent : window_ui::WindowPane::Agents);
  } else if (id == "settings_window") {
    open_window_on(app, window_ui::WindowPane::Settings);
  } else if (id.size() >= 9 && id.starts_with("recovery:")) {
    // The prefix is 9 characters long, so "recovery:retry" passes "retry" on. The closure copies
    // the action because `id` is a view that may not outlive this call.
    app.spawn([hooks, action = std::string(id.substr(9))](gui::App& app) {
      const actions::Outcome outcome = actions::recovery(hooks, action);
      if (!outcome.ok)
        app.post([](gui::App& app) { open_window_on(app, window_ui::WindowPane::Diagnostics); });
      // Runs after success and failure alike, so the menu shows what the recovery changed.
      refresh_menu(app);
    });
  }
}

}  // namespace quillory::tray_ui
