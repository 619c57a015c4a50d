/*
 * Checks the menu as data first, then the tray's behaviour in a running app. The plain tests call
 * build_menu, work_line, needs_worker_restart and TrayHost with fixed inputs and times. The
 * TrayTest cases run real refresh threads against a fake backend, whose record shows which menus,
 * windows and scripts reached it. The test body plays the main thread, so posted work waits until
 * the test pumps it.
 */
#include "desktop/tray_ui/tray_ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/platform_words.h"
#include "base/test_support.h"
#include "desktop/gui/shell_test_support.h"

namespace quillory::gui_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Separators become "---", so one ElementsAre checks the order of the entries and the grouping
// together.
std::vector<std::string> labels(const gui::MenuModel& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu)
    out.push_back(item.kind == gui::MenuItem::Kind::Separator ? "---" : item.label);
  return out;
}

// The result points into `menu`, which must outlive it. Separators have empty ids, so a search for
// an empty id would find one of them.
const gui::MenuItem* find_item(const gui::MenuModel& menu, std::string_view id) {
  for (const auto& item : menu)
    if (item.id == id) return &item;
  return nullptr;
}

TEST(TrayMenu, ShowsStatusWorkRecoveryAndTheFixedEntries) {
  // Everything but the recovery action keeps its default: no agents and no active task, hence the
  // "No agent ready" line.
  status::Snapshot signed_out;
  signed_out.recovery_action = "sign_in";
  const auto menu = tray_ui::build_menu(signed_out, "app.quillory.com");
  EXPECT_THAT(labels(menu),
              ElementsAre(platform_words::adapt_fixed("Connect this Mac to Quillory"),
                          "No agent ready \u2014 open Agents\u2026", "---", "Sign in to Quillory", "---",
                          "Open Quillory Agents\u2026", "Settings\u2026", "---",
                          "Open app.quillory.com\u2026", "Quit Quillory Desktop"));
  // The status and work lines are there to be read, so a click on them must do nothing.
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_FALSE(menu[1].enabled);
  EXPECT_EQ(menu[3].id, "recovery:sign_in");
  EXPECT_TRUE(menu[3].enabled);
  EXPECT_EQ(menu.back().id, "quit");
}

// An action without a label, such as "start_worker", must add neither an entry nor its separator.
TEST(TrayMenu, RecoveryEntryOnlyForTheThreeUserSteps) {
  struct Case {
    std::string action;
    std::string label;  // empty: no entry
  };
  for (const auto& c :
       {Case{"retry", "Try again"}, Case{"register", platform_words::adapt_fixed("Connect this Mac")},
        Case{"sign_in", "Sign in to Quillory"}, Case{"start_worker", ""}, Case{"", ""}}) {
    status::Snapshot snapshot;
    snapshot.recovery_action = c.action;
    const auto menu = tray_ui::build_menu(snapshot, "h");
    const auto* entry = find_item(menu, "recovery:" + c.action);
    if (c.label.empty()) {
      EXPECT_EQ(entry, nullptr) << c.action;
      // Eight is the fixed part: status, work, separator, two window entries, separator, account
      // and quit. A recovery step would make it ten, with its own separator.
      EXPECT_EQ(menu.size(), 8u) << c.action;
    } else {
      ASSERT_NE(entry, nullptr) << c.action;
      EXPECT_EQ(entry->label, c.label);
    }
  }
}

// A locked keyring: the menu says so with the command that unlocks it, in the words of `status`, as a line
// to read (a click could not unlock it), and offers no sign-in.
TEST(TrayMenu, ALockedKeyringShowsItsUnlockCommandAndNoSignIn) {
  config::State state;
  state.runtime_id = "rt-1";
  const secret::Obstacle locked{secret::Obstacle::Kind::Locked, "the keyring is locked", "unlock-it"};
  const status::Snapshot snapshot = status::build_locked(state, locked, {.use_cached_agents = true});
  const auto menu = tray_ui::build_menu(snapshot, "h");
  // The status and recovery texts are taken from the snapshot, so this checks that the menu passes
  // them on unchanged; the checks below pin the wording itself.
  EXPECT_THAT(labels(menu), ElementsAre(snapshot.status_line, "No agent ready \u2014 open Agents\u2026",
                                        "---", snapshot.recovery_label, "---", "Open Quillory Agents\u2026",
                                        "Settings\u2026", "---", "Open h\u2026", "Quit Quillory Desktop"));
  EXPECT_EQ(menu[0].label, "Keyring locked");
  EXPECT_THAT(menu[3].label, ::testing::HasSubstr("unlock-it"));
  EXPECT_FALSE(menu[3].enabled);
}

TEST(TrayMenu, WorkLineNamesTheTaskOrTheDefaultAgent) {
  status::Snapshot snapshot;
  EXPECT_EQ(tray_ui::work_line(snapshot), "No agent ready \u2014 open Agents\u2026");
  snapshot.agents.push_back(discover::Agent{.id = "codex", .name = "Codex", .ready = true});
  EXPECT_EQ(tray_ui::work_line(snapshot), "Standing by \u00b7 Codex");
  // The ready agent stays in the list, which shows that a running task takes precedence over the
  // agent's name.
  snapshot.task_active = true;
  EXPECT_EQ(tray_ui::work_line(snapshot), "Running a document task");
}

TEST(TrayWorker, RestartsOnlyWhenSignedInAndTheHeartbeatIsStale) {
  // One `now` serves both for the heartbeat and for the call, so an age of exactly 45 s stays
  // exact.
  const auto now = datetime::now();
  struct Case {
    std::string name;
    bool signed_in;
    std::string runtime_id;
    std::optional<std::chrono::seconds> age;
    std::chrono::seconds stale;
    bool restart;
  };
  // The signed-out row also lacks a runtime id and a heartbeat, each of which would cause a
  // restart, so it proves that sign-in is tested first. In the last row a 0 s limit taken
  // literally would make the 44 s heartbeat stale.
  const Case cases[] = {
      {"fresh 44 s", true, "rt", 44s, 45s, false},
      {"exactly the threshold", true, "rt", 45s, 45s, false},
      {"stale 46 s", true, "rt", 46s, 45s, true},
      {"no heartbeat", true, "rt", std::nullopt, 45s, true},
      {"no runtime id", true, "", 1s, 45s, true},
      {"signed out", false, "", std::nullopt, 45s, false},
      {"threshold under a second counts as 45 s", true, "rt", 44s, 0s, false},
  };
  for (const auto& c : cases) {
    config::State state;
    // A refresh token alone must count as signed in.
    if (c.signed_in) state.refresh_token = "r";
    state.runtime_id = c.runtime_id;
    if (c.age) state.worker_heartbeat_at = now - *c.age;
    EXPECT_EQ(tray_ui::needs_worker_restart(state, c.stale, now), c.restart) << c.name;
  }
}

// Passing times in explicitly lets the test cover two minutes without sleeping.
TEST(TrayDeferral, AnOpenMenuDefersUntilTheLimitOrAClick) {
  tray_ui::TrayHost host(ipc::Hooks{}, 120s);
  const auto t0 = tray_ui::TrayHost::Clock::now();
  EXPECT_FALSE(host.should_defer_set_menu(t0));
  host.mark_menu_open(t0);
  EXPECT_TRUE(host.should_defer_set_menu(t0 + 119s));
  EXPECT_FALSE(host.should_defer_set_menu(t0 + 120s));
  EXPECT_FALSE(host.menu_open);  // forgotten once the limit passed
  // This time lies inside the old 120 s window; it no longer defers because the previous call
  // erased the opening time.
  EXPECT_FALSE(host.should_defer_set_menu(t0 + 1s));
  host.mark_menu_open(t0);
  host.clear_menu_open();
  EXPECT_FALSE(host.should_defer_set_menu(t0 + 1s));
}

// Adds a worker-start counter and a way to wait for refreshes to the shell fixture. A test adds a
// tray host first, since a refresh without one does nothing.
class TrayTest : public ShellTest {
 protected:
  // Hooks that find no agent software and count starts of the worker.
  ipc::Hooks counting_hooks() {
    ipc::Hooks hooks = hooks_finding_nothing();
    // The hook holds its own share of the counter, and the counter is atomic because refresh
    // threads increment it.
    hooks.start_worker = [starts = starts_]() -> ipc::HookResult {
      ++*starts;
      return {};
    };
    return hooks;
  }
  void install() { ASSERT_TRUE(tray_ui::install_tray(*app_).has_value()); }
  // Waits until every refresh started so far has ended and its menu reached the main thread.
  void settle() {
    // The order matters: a refresh posts its menu as its thread finishes, so pumping before the
    // threads are idle could miss it.
    ASSERT_TRUE(app_->wait_threads_idle(10s));
    fake_->pump();
  }
  std::shared_ptr<std::atomic<int>> starts_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(TrayTest, TheFirstMenuComesFromTheStoredStateWithoutProbing) {
  // Signed in with a runtime id but no heartbeat set here; the retry entry must already be in the
  // menu given to create_tray, with no refresh started.
  edit_state([](config::State& s) {
    s.refresh_token = "r";
    s.runtime_id = "rt";
  });
  add_tray_host(counting_hooks());
  install();
  ASSERT_TRUE(record_->tray.has_value());
  EXPECT_EQ(record_->tray->id, "app.quillory.desktop");
  EXPECT_EQ(record_->tray->title, "Quillory Desktop");
  const auto menu = record_->tray->menu;
  EXPECT_EQ(menu[0].label, "Can't reach Quillory");
  ASSERT_NE(find_item(menu, "recovery:retry"), nullptr);
  EXPECT_EQ(find_item(menu, "recovery:retry")->label, "Try again");
}

TEST_F(TrayTest, HeartbeatAgeDecidesWhetherARefreshRestartsTheWorker) {
  add_tray_host(counting_hooks());
  install();
  // The two ages lie one second on either side of the 45 s limit.
  for (auto [age, starts] : {std::pair{44s, 0}, std::pair{46s, 1}}) {
    *starts_ = 0;
    edit_state([age](config::State& s) {
      s.access_token = "a";
      s.runtime_id = "rt";
      s.worker_heartbeat_at = datetime::now() - age;
    });
    // Counted before each round, because the record keeps growing through the loop.
    const auto menus = record_->menu_count();
    tray_ui::refresh_menu(*app_);
    settle();
    EXPECT_EQ(*starts_, starts) << age.count();
    // The menu is replaced once in both rounds, whether or not the worker was started.
    EXPECT_EQ(record_->menu_count(), menus + 1);
  }
}

TEST_F(TrayTest, OnlyTheNewestOfTwoRefreshesReachesTheMenu) {
  auto host = add_tray_host(counting_hooks());
  install();
  tray_ui::refresh_menu(*app_);
  // Nothing is pumped between the two calls, so the counter is at 2 before any menu of the first
  // refresh can be applied, even if its thread has already finished.
  tray_ui::refresh_menu(*app_);
  settle();
  EXPECT_EQ(record_->count("apply_menu"), 1u);
  EXPECT_EQ(host->generation, 2u);

  // A result that finishes after a newer refresh began is dropped on the main thread too.
  tray_ui::apply_menu(*app_, status::Snapshot{}, "h", 1);
  EXPECT_EQ(record_->count("apply_menu"), 1u);
  // Applying a menu does not use up its number: 2 is still the newest, so it is accepted again.
  tray_ui::apply_menu(*app_, status::Snapshot{}, "h", 2);
  EXPECT_EQ(record_->count("apply_menu"), 2u);
}

TEST_F(TrayTest, AnOpenMenuWithholdsTheRefreshUntilTheNextClick) {
  auto host = add_tray_host(counting_hooks());
  install();
  // Uses the real clock, so the refresh below falls well within the host's limit.
  host->mark_menu_open();
  tray_ui::refresh_menu(*app_);
  settle();
  EXPECT_EQ(record_->count("apply_menu"), 0u);
  EXPECT_TRUE(host->refresh_pending);

  // No entry has this id, so nothing is opened; the click still clears the open mark and replays
  // the withheld refresh.
  tray_ui::handle_menu_event(*app_, "nothing");
  EXPECT_FALSE(host->menu_open);
  settle();
  EXPECT_EQ(record_->count("apply_menu"), 1u);
  EXPECT_FALSE(host->refresh_pending);
}

TEST_F(TrayTest, WindowEntriesOpenTheirPanes) {
  add_tray_host(counting_hooks());
  edit_state([](config::State& s) {
    s.refresh_token = "r";
    s.runtime_id = "rt";
  });
  tray_ui::handle_menu_event(*app_, "agents_window");
  ASSERT_TRUE(record_->window.has_value());
  // With no agent profile stored, the agents entry leads to the new-agent pane. The first opening
  // creates the window, so the pane arrives in its init script.
  EXPECT_EQ(record_->window->init_script, "window.__QUILLORY_PANE__ = \"agents/new\";");

  (void)profile("Helper");
  // A profile now exists and the window is already open, so the pane is switched by a script
  // evaluated in it.
  tray_ui::handle_menu_event(*app_, "agents_window");
  tray_ui::handle_menu_event(*app_, "settings_window");
  const auto calls = record_->snapshot();
  EXPECT_THAT(calls, ::testing::Contains("eval: if (typeof window.__quilloryShowPane === 'function') { "
                                         "window.__quilloryShowPane(\"agents\"); }"));
  EXPECT_THAT(calls, ::testing::Contains("eval: if (typeof window.__quilloryShowPane === 'function') { "
                                         "window.__quilloryShowPane(\"settings\"); }"));
}

TEST_F(TrayTest, AFailedRecoveryOpensDiagnostics) {
  // The sign-in hook is missing, so the recovery fails.
  add_tray_host(counting_hooks());
  // The tray item has to exist, or the refresh after the recovery would not reach the backend's
  // apply_menu.
  install();
  tray_ui::handle_menu_event(*app_, "recovery:sign_in");
  // The recovery runs on its own thread and posts the window opening back, so the test has to pump
  // until it arrives.
  ASSERT_TRUE(fake_->pump_until([&] { return record_->window.has_value(); }));
  EXPECT_EQ(record_->window->init_script, "window.__QUILLORY_PANE__ = \"diagnostics\";");
  settle();
  EXPECT_GE(record_->count("apply_menu"), 1u);  // the click refreshes the menu afterwards
}

TEST_F(TrayTest, OpenAccountNamesTheSiteAndOpensItInTheBrowser) {
  const fs::path log = dir_.path() / "browser.log";
  const fs::path opener = dir_.path() / "browser";
  // Stands in for the browser: a script that appends each argument it receives to the log on a
  // line of its own.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  env_.set("BROWSER", opener.string());
  edit_state([](config::State& s) { s.base_url = "http://127.0.0.1:9/"; });
  // The menu names just the host: scheme, port and path are dropped from the base URL.
  EXPECT_EQ(tray_ui::account_host(), "127.0.0.1");

  add_tray_host(counting_hooks());
  tray_ui::handle_menu_event(*app_, "open_account");
  settle();
  // The opener's redirection makes the file before its printf writes the line: wait for the whole line.
  std::string written;
  ASSERT_TRUE(eventually([&] {
    written = fs::exists(log) ? test_support::read_file(log) : "";
    return written.ends_with('\n');
  }));
  // Comparing the whole log also shows that the opener got a single argument, with the port kept.
  EXPECT_EQ(written, "http://127.0.0.1:9/\n");
}

TEST_F(TrayTest, QuitCallsTheQuitHookOrExitsAtOnce) {
  add_tray_host(ipc::Hooks{});
  tray_ui::handle_menu_event(*app_, "quit");
  // Without a quit hook the app ends by itself with code 0.
  EXPECT_EQ(app_->exit_code(), 0);

  auto quits = std::make_shared<int>(0);
  ipc::Hooks hooks;
  hooks.on_quit = [quits] { ++*quits; };
  // The new host takes the place of the first, so the second quit finds a hook to call.
  app_->manage(std::make_shared<tray_ui::TrayHost>(hooks));
  tray_ui::handle_menu_event(*app_, "quit");
  EXPECT_EQ(*quits, 1);
}

}  // namespace
}  // namespace quillory::gui_test
