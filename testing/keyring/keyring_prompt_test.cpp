// The programs on a desktop whose login keyring is locked (a computer that logs in by itself): the
// keyring daemon can show its real unlock dialog there. While that dialog is open every other command
// answers, the tray's own service answers, a quit ends the tray, and once the keyring is unlocked (in the
// dialog or by the daemon) the tray brings the worker online by itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <regex>

#include "base/time_limits.h"
#include "cloud/auth.h"
#include "testing/keyring/keyring_session.h"
#include "testing/keyring/tray_start.h"

namespace quillory {
namespace {

using namespace keyring_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const fs::path DESKTOP = QUILLORY_DESKTOP_PROGRAM;
constexpr std::string_view DIALOG = "Unlock Login Keyring";

class KeyringDesktop : public KeyringStates {
 protected:
  bool with_display() const override { return true; }

  void SetUp() override {
    KeyringStates::SetUp();
    if (HasFatalFailure()) return;
    env_.set("QUILLORY_DESKTOP_IPC_ADDR", "127.0.0.1:0");
    env_.set("XDG_CONFIG_HOME", (root_ / "home" / ".config").string());
  }

  // A set-up machine whose keyring is then locked, as after a login that did not unlock it.
  void set_up_locked_machine() {
    start_keyring(true);
    set_up_machine();
    ASSERT_TRUE(config::update([](config::State& st) { st.auto_update_checks = false; }));
    lock_keyring();
  }
  void lock_keyring() {
    bus_call({"--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets", "--method",
              "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"});
    ASSERT_EQ(keyring_locked(), "true");
  }

  // The keyring's unlock dialog on the display: its window, or "" when none is shown. A window that goes
  // away while xdotool walks the tree (the tray's toolkit makes and drops some) fails the walk with an X
  // error rather than finding nothing, so only a walk without one counts.
  std::string dialog() const {
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto r = process::run({.program = "xdotool", .args = {"search", "--name", std::string(DIALOG)}}, 20s);
      if (!r) continue;
      if (r->status == 0) return r->out.substr(0, r->out.find('\n'));
      if (r->err.find("X Error") == std::string::npos) return "";
    }
    return "";
  }

  // What a user types: the password into the dialog, then Enter.
  void type_into_dialog() const {
    const std::string window = dialog();
    ASSERT_FALSE(window.empty());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"windowfocus", "--sync", window},
          std::vector<std::string>{"type", "--delay", "20", std::string(PASSWORD)},
          std::vector<std::string>{"key", "Return"}}) {
      auto r = process::run({.program = "xdotool", .args = args}, 20s);
      ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error().text);
    }
  }

  // The password given to the keyring daemon, as the unlock command `status` names does it (a daemon that
  // takes over the session's keyring), not typed into the dialog.
  void unlock_by_daemon() {
    start_keyring(true, true);
    ASSERT_TRUE(eventually([&] { return keyring_locked() == "false"; }));
  }

  // The tray as the desktop starts it at login (or, with `window`, as a user opens it), its messages in a
  // file.
  process::Child start_tray(bool window = false) const {
    return keyring_test::start_tray(DESKTOP, root_ / "ws", root_ / "tray.log", window);
  }
  std::string tray_log() const { return test_support::read_file(root_ / "tray.log"); }

  // A command in the background; one that needs the sign-in raises the dialog while the keyring is locked.
  // Its messages go to "<word>.log", which `command_log` reads.
  process::Child start_command(const std::string& word) const {
    auto command = process::Child::spawn({.program = "/bin/sh",
                                          .args = {"-c", "exec \"$0\" \"$1\" 2>\"$2\"", PROGRAM.string(),
                                                   word, (root_ / (word + ".log")).string()},
                                          .cwd = root_ / "ws",
                                          .out = process::Stdio::Null,
                                          .err = process::Stdio::Null});
    EXPECT_TRUE(command) << command.error().text;
    return std::move(*command);
  }
  std::string command_log(const std::string& word) const {
    return test_support::read_file(root_ / (word + ".log"));
  }

  // A locked machine with a task queued for it, and the tray started at login showing the dialog; none
  // after a failure.
  struct Asking {
    std::string task_id;
    process::Child tray;
  };
  std::optional<Asking> tray_asking() {
    set_up_locked_machine();
    if (HasFatalFailure()) return std::nullopt;
    Asking asking{
        cloud_.enqueue_task("doc-1", "hello", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}}),
        start_tray()};
    const bool shown = eventually([&] { return !dialog().empty(); }, 120s);
    EXPECT_TRUE(shown) << "no dialog\n" << tray_log();
    if (!shown) return std::nullopt;
    return asking;
  }

  // Whether the process holds a connection to the session bus.
  bool on_bus(pid_t pid) const {
    static const std::regex UNIQUE("'(:[0-9.]+)'");
    const std::string names =
        bus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                  "org.freedesktop.DBus.ListNames"});
    for (std::sregex_iterator it(names.begin(), names.end(), UNIQUE), end; it != end; ++it) {
      const std::string owner =
          bus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID", (*it)[1]});
      if (owner.find("(uint32 " + std::to_string(pid) + ",)") != std::string::npos) return true;
    }
    return false;
  }

  // A command that must answer; a hang shows as a time-out, not as a test that never ends.
  process::Output answers(const std::vector<std::string>& args) const {
    auto out = run(args, 45s);
    EXPECT_FALSE(out.timed_out) << "quillory " << args.front() << " did not answer";
    return out;
  }
};

// The tray's first read of the sign-in raises the dialog. While it is open, status and config answer,
// the tray's service answers, and an unlock by the daemon brings the worker online with no click.
TEST_F(KeyringDesktop, TheTraysDialogHoldsUpNoCommandAndAnUnlockByTheDaemonBringsTheWorkerOnline) {
  auto asking = tray_asking();
  if (!asking) return;
  auto& [task_id, tray] = *asking;

  auto status = answers({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(fields_of(status.out)["status"], "Keyring locked") << status.out;
  EXPECT_EQ(fields_of(status.out)["daemon_running"], "true") << status.out;
  auto set = answers({"config", "set", "discovery=false"});
  EXPECT_EQ(set.status, 0) << set.err;
  auto served = local_status();
  EXPECT_EQ(served.status, 200) << tray_log();
  EXPECT_THAT(served.body, HasSubstr("Keyring locked"));
  EXPECT_FALSE(dialog().empty()) << "a report closed or answered the dialog";
  EXPECT_EQ(cloud_.task(task_id)->status, "queued");

  unlock_by_daemon();
  EXPECT_TRUE(eventually([&] { return cloud_.task(task_id)->status == "completed"; }, 120s))
      << "task " << cloud_.task(task_id)->status << "\n"
      << tray_log();
  EXPECT_TRUE(eventually([&] { return dialog().empty(); }, 60s)) << "the dialog stayed open";
  EXPECT_THAT(tray_log(), HasSubstr("keyring is locked"));

  tray.kill_group(SIGTERM);
  EXPECT_TRUE(tray.wait_for(60s).has_value()) << tray_log();
}

// Typing the password into the dialog is the other way a user unlocks it.
TEST_F(KeyringDesktop, ThePasswordTypedIntoTheDialogBringsTheWorkerOnline) {
  auto asking = tray_asking();
  if (!asking) return;
  auto& [task_id, tray] = *asking;
  type_into_dialog();
  ASSERT_TRUE(eventually([&] { return keyring_locked() == "false"; }));
  EXPECT_TRUE(eventually([&] { return cloud_.task(task_id)->status == "completed"; }, 120s))
      << "task " << cloud_.task(task_id)->status << "\n"
      << tray_log();
  tray.kill_group(SIGTERM);
  EXPECT_TRUE(tray.wait_for(60s).has_value()) << tray_log();
}

// A quit while the dialog is open ends the tray within the quit's bound. The dialog is left as it is:
// gnome-keyring aborts when a caller dismisses the unlock dialog it shows, so the keyring must still run
// afterwards, and the password typed into the dialog then still unlocks it.
TEST_F(KeyringDesktop, AQuitWhileTheDialogIsOpenEndsTheTrayAndLeavesTheKeyringRunning) {
  set_up_locked_machine();
  if (HasFatalFailure()) return;
  struct Case {
    std::string name;
    std::function<void(process::Child&)> quit;
  };
  const std::vector<Case> cases{
      {"SIGTERM", [](process::Child& tray) { tray.kill_group(SIGTERM); }},
      {"quillory stop",
       [&](process::Child&) {
         auto stop = answers({"stop"});
         EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tray = start_tray();
    ASSERT_TRUE(eventually([&] { return !dialog().empty(); }, 120s)) << tray_log();
    c.quit(tray);
    // The bound, and time for a sanitized program to start its quit.
    EXPECT_TRUE(tray.wait_for(quit_limits::WINDOW_QUIT + quit_limits::PROCESS_END + 10s).has_value())
        << tray_log();
    tray.kill_group(SIGKILL);

    EXPECT_FALSE(keyring_->try_wait().has_value()) << test_support::read_file(root_ / "keyring.log");
    ASSERT_TRUE(service_on_bus());
    type_into_dialog();
    ASSERT_TRUE(eventually([&] { return keyring_locked() == "false"; }))
        << test_support::read_file(root_ / "keyring.log");
    lock_keyring();
  }
}

// Without a tray: a report never raises the dialog; a command that needs the tokens may, and Ctrl-C ends
// it at once, leaving the sign-in as it was and the keyring running.
TEST_F(KeyringDesktop, AReportNeverAsksForThePasswordAndCtrlCEndsACommandThatDoes) {
  set_up_locked_machine();
  if (HasFatalFailure()) return;
  auto status = answers({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(fields_of(status.out)["status"], "Keyring locked") << status.out;
  EXPECT_EQ(dialog(), "") << "status raised the dialog";

  auto logout = start_command("logout");
  ASSERT_TRUE(eventually([&] { return !dialog().empty(); }, 120s))
      << "logout " << (logout.try_wait() ? "ended" : "runs") << ": " << command_log("logout");
  auto meanwhile = answers({"status"});
  EXPECT_EQ(fields_of(meanwhile.out)["status"], "Keyring locked") << meanwhile.out;
  logout.kill_group(SIGINT);
  EXPECT_TRUE(logout.wait_for(10s).has_value());

  EXPECT_FALSE(keyring_->try_wait().has_value()) << test_support::read_file(root_ / "keyring.log");
  type_into_dialog();
  ASSERT_TRUE(eventually([&] { return keyring_locked() == "false"; }))
      << test_support::read_file(root_ / "keyring.log");
  auto after = answers({"status"});
  EXPECT_EQ(fields_of(after.out)["signed_in"], "true") << after.out;
}

// Two programs asking at once: the tray's dialog is open when a command that needs the sign-in starts and
// asks too. One unlock lets both go on: the command answers, the queued task is done.
TEST_F(KeyringDesktop, TwoProgramsAskingAtOnceBothGoOnAfterOneUnlock) {
  auto asking = tray_asking();
  if (!asking) return;
  auto& [task_id, tray] = *asking;

  auto whoami = process::Child::spawn({.program = PROGRAM.string(),
                                       .args = {"whoami"},
                                       .cwd = root_ / "ws",
                                       .out = process::Stdio::Pipe,
                                       .err = process::Stdio::Pipe});
  ASSERT_TRUE(whoami) << whoami.error().text;
  // Once it is on the bus its unlock call follows at once; an unlock that still comes first only makes
  // this the single-asker case.
  ASSERT_TRUE(eventually([&] { return on_bus(static_cast<pid_t>(whoami->pid())); }, 60s));
  EXPECT_FALSE(whoami->try_wait().has_value()) << "whoami ended while the keyring was locked";

  type_into_dialog();
  auto status = whoami->wait_for(60s);
  EXPECT_TRUE(status.has_value()) << "whoami still waits after the unlock; dialog: " << dialog();
  if (status) {
    EXPECT_EQ(*status, 0);
  }
  EXPECT_TRUE(eventually([&] { return cloud_.task(task_id)->status == "completed"; }, 120s))
      << "task " << cloud_.task(task_id)->status << "\n"
      << tray_log();
  EXPECT_TRUE(eventually([&] { return dialog().empty(); }, 60s)) << "a dialog stayed open";
  whoami->kill_group(SIGKILL);
  tray.kill_group(SIGTERM);
  EXPECT_TRUE(tray.wait_for(60s).has_value()) << tray_log();
}

// The tray's menu and the window's status header, read as a panel and assistive technology read them,
// say what `status` says while the tray's own dialog waits for the password: the keyring is locked and
// the command that unlocks it. A signed-in user is never offered the sign-in, in the first menu, in the
// menus of later refreshes or in the window.
class KeyringDesktopView : public KeyringDesktop {
 protected:
  bool with_accessibility() const override { return true; }
};

TEST_F(KeyringDesktopView, TheTrayAndTheWindowSayWhatStatusSaysWhileTheKeyringIsLocked) {
  set_up_locked_machine();
  if (HasFatalFailure()) return;
  const fs::path read = root_ / "view.json";
  auto view = process::Child::spawn({.program = "/usr/bin/python3",
                                     .args = {DESKTOP_VIEW, read.string()},
                                     .in = process::Stdio::Pipe,
                                     .out = process::Stdio::Pipe,
                                     .err = process::Stdio::Null});
  ASSERT_TRUE(view) << view.error().text;
  ASSERT_EQ(test_support::read_first_line(view->stdout_fd(), 60s), "ready\n");
  auto tray = start_tray(true);
  // The view reads once the dialog is up: the tray may show its menu and window before it first asks.
  ASSERT_TRUE(eventually([&] { return !dialog().empty(); }, 120s)) << "no dialog\n" << tray_log();
  const std::string pid = std::to_string(tray.pid()) + "\n";
  ASSERT_EQ(::write(view->stdin_fd(), pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
  view->close_stdin();
  ASSERT_TRUE(view->wait_for(300s).has_value()) << tray_log();
  EXPECT_FALSE(dialog().empty()) << "the tray no longer waits for the password";

  auto status = answers({"status"});
  const auto said = fields_of(status.out);
  ASSERT_EQ(said.at("status"), "Keyring locked") << status.out;
  ASSERT_THAT(said.at("recovery"), HasSubstr(secret::UNLOCK_COMMAND)) << status.out;

  const auto shown = nlohmann::json::parse(test_support::read_file(read), nullptr, false);
  ASSERT_TRUE(shown.is_object()) << tray_log();
  ASSERT_FALSE(shown["menus"].empty()) << "no menu was read\n" << tray_log();
  for (const auto& menu : shown["menus"]) {
    SCOPED_TRACE(menu.dump());
    ASSERT_GE(menu.size(), 2u);
    EXPECT_EQ(menu[0][0], said.at("status"));
    EXPECT_TRUE(std::ranges::count(menu, nlohmann::json::array({said.at("recovery"), false})) == 1);
    for (const auto& entry : menu) {
      EXPECT_THAT(entry[0].get<std::string>(), Not(HasSubstr("Sign in")));
      EXPECT_THAT(entry[0].get<std::string>(), Not(HasSubstr("Connect this")));
    }
  }
  // The last menu comes from a refresh, which has probed the agent software: the cache was empty.
  EXPECT_THAT(shown["menus"].back()[1][0].get<std::string>(), StartsWith("Standing by"));

  EXPECT_EQ(shown["headline"], said.at("status")) << tray_log();
  std::string page;
  for (const auto& text : shown["texts"]) page += text.get<std::string>() + "\n";
  EXPECT_THAT(page, HasSubstr(said.at("recovery"))) << page;
  EXPECT_THAT(page, Not(HasSubstr("Sign in"))) << page;
  EXPECT_THAT(page, Not(HasSubstr("Connect this"))) << page;

  tray.kill_group(SIGTERM);
  EXPECT_TRUE(tray.wait_for(60s).has_value()) << tray_log();
}

// The headless service on a desktop whose keyring is locked: it never asks, and every way of quitting it
// ends it within its bound without raising the dialog, whether it was started as `serve` or `start`.
TEST_F(KeyringDesktop, EveryQuitOfTheServiceEndsInItsBoundWithoutTheDialog) {
  set_up_locked_machine();
  if (HasFatalFailure()) return;
  fs::path log;  // each run's own, so that no line of an earlier one is taken for its own
  const auto said = [&](std::string_view text) {
    return test_support::read_file(log).find(text) != std::string::npos;
  };
  struct Case {
    std::string name;
    std::function<void(process::Child&)> quit;
  };
  const std::vector<Case> cases{
      {"quillory stop",
       [&](process::Child&) {
         auto stop = answers({"stop"});
         EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
       }},
      {"SIGTERM", [](process::Child& serve) { serve.kill_group(SIGTERM); }},
      {"Ctrl-C twice",
       [&](process::Child& serve) {
         serve.kill_group(SIGINT);
         ASSERT_TRUE(eventually([&] { return said("worker: stopping"); }));
         serve.kill_group(SIGINT);
       }},
  };
  for (const std::string word : {"serve", "start"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(word + ", " + c.name);
      log = root_ / (word + " " + c.name + ".log");
      auto serve = process::Child::spawn(
          {.program = "/bin/sh",
           .args = {"-c", "exec \"$0\" \"$1\" >\"$2\" 2>&1", PROGRAM.string(), word, log.string()},
           .cwd = root_ / "ws",
           .out = process::Stdio::Null,
           .err = process::Stdio::Null});
      ASSERT_TRUE(serve) << serve.error().text;
      // Up, and it has looked at the keyring once.
      ASSERT_TRUE(eventually([&] { return said("keyring is locked"); }, 60s)) << test_support::read_file(log);
      c.quit(*serve);
      // The bound, and time for a sanitized program to start its quit.
      const bool ended =
          serve->wait_for(quit_limits::SERVE_QUIT + quit_limits::PROCESS_END + 10s).has_value();
      EXPECT_TRUE(ended) << test_support::read_file(log);
      EXPECT_EQ(dialog(), "") << "the quit raised the dialog";
      serve->kill_group(SIGKILL);
      (void)serve->wait_for(20s);
      if (!ended) return;  // what it left open would be taken for the next case's
    }
  }
  EXPECT_EQ(dialog(), "");
  EXPECT_EQ(keyring_locked(), "true");
}

// No refresh waits on the dialog while it holds the refresh lock: with the dialog open for a command that
// needs the sign-in, two refreshes of one state folder at once (threads stand for processes here: each
// lock is its own open file) both end in bound, each naming the locked keyring, and the sign-in they
// could not store is kept as it was.
TEST_F(KeyringDesktop, RefreshesWhileTheDialogIsOpenEndAndKeepTheSignIn) {
  start_keyring(true);
  set_up_machine();
  if (HasFatalFailure()) return;
  auto held = config::load();  // what a running host holds
  ASSERT_TRUE(held) << held.error().text();
  lock_keyring();
  auto whoami = start_command("whoami");
  ASSERT_TRUE(eventually([&] { return !dialog().empty(); }, 120s))
      << "whoami " << (whoami.try_wait() ? "ended" : "runs") << ": " << command_log("whoami");

  const auto refresh = [&] { return auth::force_refresh(*held); };
  std::vector<std::future<std::expected<config::State, auth::AuthError>>> refreshes;
  for (int i = 0; i < 2; ++i) refreshes.push_back(std::async(std::launch::async, refresh));
  bool ended = true;
  for (auto& r : refreshes) ended = r.wait_for(30s) == std::future_status::ready && ended;
  EXPECT_TRUE(ended) << "a refresh waits on the dialog or on the lock";

  // The unlock also lets go whatever still waits.
  type_into_dialog();
  ASSERT_TRUE(eventually([&] { return keyring_locked() == "false"; }));
  EXPECT_TRUE(whoami.wait_for(60s).has_value());
  for (auto& r : refreshes) {
    auto got = r.get();
    if (!ended) continue;
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().text(), HasSubstr("keyring is locked"));
  }
  auto stored = config::load();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->refresh_token, held->refresh_token);
  auto fresh = auth::force_refresh(*stored);
  EXPECT_TRUE(fresh) << fresh.error().text();
}

}  // namespace
}  // namespace quillory
