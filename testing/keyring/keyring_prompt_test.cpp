// The programs on a desktop whose login keyring is locked (a computer that logs in by itself): the
// keyring daemon can show its real unlock dialog there. While that dialog is open every other command
// answers, the tray's own service answers, a quit ends the tray, and once the keyring is unlocked (in the
// dialog or by the daemon) the tray brings the worker online by itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "base/time_limits.h"
#include "testing/keyring/keyring_session.h"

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
    auto tray = process::Child::spawn(
        {.program = "/bin/sh",
         .args = {"-c", window ? "exec \"$0\" 2>\"$1\"" : "exec \"$0\" --at-login 2>\"$1\"", DESKTOP.string(),
                  (root_ / "tray.log").string()},
         .cwd = root_ / "ws",
         .out = process::Stdio::Null,
         .err = process::Stdio::Null});
    EXPECT_TRUE(tray) << tray.error().text;
    return std::move(*tray);
  }
  std::string tray_log() const { return test_support::read_file(root_ / "tray.log"); }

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

  auto logout = process::Child::spawn({.program = PROGRAM.string(),
                                       .args = {"logout"},
                                       .cwd = root_ / "ws",
                                       .out = process::Stdio::Null,
                                       .err = process::Stdio::Null});
  ASSERT_TRUE(logout) << logout.error().text;
  ASSERT_TRUE(eventually([&] { return !dialog().empty(); }, 120s));
  auto meanwhile = answers({"status"});
  EXPECT_EQ(fields_of(meanwhile.out)["status"], "Keyring locked") << meanwhile.out;
  logout->kill_group(SIGINT);
  EXPECT_TRUE(logout->wait_for(10s).has_value());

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
  if (status) EXPECT_EQ(*status, 0);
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

}  // namespace
}  // namespace quillory
