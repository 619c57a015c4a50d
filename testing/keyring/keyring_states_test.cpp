// The programs as a user meets them on a machine whose keyring is not simply there and unlocked: after a
// reboot (the keyring locked until its password is given), over SSH (a session bus, but no keyring or a
// locked one), and without any Secret Service. Each test owns a D-Bus session and a gnome-keyring of its
// own, with their files in the test's directory, so nothing of the caller's session is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/keyring/keyring_session.h"

namespace quillory {
namespace {

using namespace keyring_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The reboot of a machine set up with `loginctl enable-linger`: the service starts before anyone has
// given the keyring its password. It says so, `status` says so (not "signed out"), and once the keyring
// is unlocked from an SSH login the service comes online and works a queued task with no other step.
TEST_F(KeyringStates, TheServiceWaitsForALockedKeyringAndComesOnlineOnceItIsUnlocked) {
  start_keyring(true);
  ASSERT_EQ(keyring_locked(), "false");
  set_up_machine();
  reboot_keyring();

  const std::string task_id =
      cloud_.enqueue_task("doc-1", "hello", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});
  auto service = process::Child::spawn({.program = PROGRAM.string(),
                                        .args = {"start", "--addr", "127.0.0.1:0"},
                                        .cwd = root_ / "ws",
                                        .out = process::Stdio::Null,
                                        .err = process::Stdio::Pipe});
  ASSERT_TRUE(service) << service.error().text;
  const std::string first = test_support::read_first_line(service->stderr_fd(), 60s);
  EXPECT_THAT(first, HasSubstr("keyring is locked")) << first;
  EXPECT_THAT(first, HasSubstr("gnome-keyring-daemon --replace --unlock")) << first;

  auto locked = run({"status"});
  EXPECT_EQ(locked.status, 0) << locked.err;
  auto f = fields_of(locked.out);
  EXPECT_EQ(f["status"], "Keyring locked") << locked.out;
  EXPECT_THAT(f["signed_in"], StartsWith("unknown: the keyring is locked")) << locked.out;
  EXPECT_THAT(f["recovery"], HasSubstr("gnome-keyring-daemon --replace --unlock")) << locked.out;
  EXPECT_EQ(f["daemon_running"], "true") << locked.out;
  EXPECT_THAT(locked.out, Not(HasSubstr("Sign in"))) << locked.out;
  // The window and the tray ask the service: they get the same answer, not a failure.
  auto served = local_status();
  EXPECT_EQ(served.status, 200) << served.body;
  const auto snapshot = nlohmann::json::parse(served.body, nullptr, false);
  EXPECT_EQ(snapshot.value("status_line", ""), "Keyring locked") << served.body;
  EXPECT_TRUE(snapshot.contains("signed_in") && snapshot["signed_in"].is_null()) << served.body;
  EXPECT_EQ(snapshot.value("recovery_action", ""), "unlock_keyring") << served.body;
  EXPECT_THAT(snapshot.value("recovery_label", ""), HasSubstr("gnome-keyring-daemon --replace --unlock"))
      << served.body;
  EXPECT_EQ(snapshot.value("runtime_id", ""), runtime_id_) << served.body;
  EXPECT_EQ(cloud_.task(task_id)->status, "queued");

  // As over SSH: the password on standard input of a daemon that takes over the session's keyring.
  start_keyring(true, true);
  ASSERT_TRUE(eventually([&] { return keyring_locked() == "false"; }));
  EXPECT_TRUE(eventually([&] { return cloud_.task(task_id)->status == "completed"; }, 90s))
      << "task " << cloud_.task(task_id)->status;

  auto online = run({"status"});
  EXPECT_EQ(online.status, 0) << online.err;
  EXPECT_EQ(fields_of(online.out)["signed_in"], "true") << online.out;
  auto served_online = local_status();
  EXPECT_EQ(served_online.status, 200) << served_online.body;
  EXPECT_EQ(nlohmann::json::parse(served_online.body, nullptr, false).value("signed_in", false), true)
      << served_online.body;
  auto stopped = run({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(service->wait_for(30s).has_value());
}

// Every recovery `status` offers is a command that does it.
TEST_F(KeyringStates, EveryRecoveryStatusOffersNamesACommand) {
  start_keyring(true);
  auto signed_out = run({"status"});
  EXPECT_EQ(fields_of(signed_out.out)["recovery"], "Sign in (run: quillory login)") << signed_out.out;

  set_up_machine();
  auto stopped = run({"status"});
  EXPECT_EQ(fields_of(stopped.out)["status"], "Worker stopped") << stopped.out;
  EXPECT_EQ(fields_of(stopped.out)["recovery"], "Start worker (run: quillory start)") << stopped.out;
}

// `setup` over SSH: before the browser opens it makes sure the sign-in can be kept, and otherwise fails
// with one line that names the fix; nothing is asked of the cloud or the user.
TEST_F(KeyringStates, SetupChecksTheKeyringBeforeTheBrowserOpens) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> says;  // in the one error line
  };
  const std::vector<Case> cases{
      {"locked",
       [&] {
         start_keyring(true);
         // A keyring that holds an item, as one does after any earlier use.
         ASSERT_TRUE(config::update([](config::State& st) { st.refresh_token = "earlier"; }));
         ASSERT_TRUE(config::clear_session());
         reboot_keyring();
       },
       {"the keyring is locked", "unlock it", "gnome-keyring-daemon --replace --unlock"}},
      {"without a keyring",
       [&] { start_keyring(false); },
       {"no default keyring", "create one", "gnome-keyring-daemon --replace --unlock"}},
      {"without a Secret Service", [] {}, {"secure secret storage is unavailable", "Enable your OS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    if (HasFatalFailure()) return;
    cloud_.clear_log();
    auto setup = run({"setup", "--base-url", cloud_.base_url()}, 120s);
    EXPECT_EQ(setup.status, 1) << setup.out << setup.err;
    EXPECT_EQ(setup.out, "Quillory setup\n");
    EXPECT_EQ(std::count(setup.err.begin(), setup.err.end(), '\n'), 1) << setup.err;
    EXPECT_THAT(setup.err, StartsWith("error: ")) << setup.err;
    for (const auto& words : c.says) EXPECT_THAT(setup.err, HasSubstr(words)) << setup.err;
    EXPECT_FALSE(fs::exists(root_ / "browser.log")) << test_support::read_file(root_ / "browser.log");
    EXPECT_TRUE(cloud_.requests("POST", "/oauth/register").empty());
    fs::remove(root_ / "browser.log");
    if (keyring_) stop_keyring();
    fs::remove_all(root_ / "data");
    fs::create_directories(root_ / "data");
  }

  // And with the keyring unlocked, the same command goes through.
  start_keyring(true);
  auto setup = run({"setup", "--base-url", cloud_.base_url()}, 120s);
  EXPECT_EQ(setup.status, 0) << setup.out << setup.err;
  EXPECT_THAT(setup.out, HasSubstr("Logged in to " + cloud_.base_url()));
  EXPECT_TRUE(fs::exists(root_ / "browser.log"));
}

// Every file under a folder with its content, by path; lock files left out (taking a lock leaves one).
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".lock") continue;
    seen[entry.path().string()] = entry.is_regular_file() ? test_support::read_file(entry.path()) : "dir";
  }
  return seen;
}

// After a reboot with the keyring still locked, whatever needs no sign-in works in full and never asks
// the Secret Service anything (a monitor on the bus sees every call); whatever needs the sign-in fails in
// one line before it changes anything.
TEST_F(KeyringStates, ALockedKeyringHoldsUpOnlyWhatNeedsTheSignIn) {
  start_keyring(true);
  set_up_machine();
  reboot_keyring();

  const fs::path shims = root_ / "shims";
  fs::create_directories(shims);
  {
    std::ofstream script(shims / "systemctl");
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$SYSTEMCTL_LOG\"\n"
              "case \"$2\" in is-enabled) echo enabled;; is-active) echo active;; esac\nexit 0\n";
  }
  fs::permissions(shims / "systemctl", fs::perms::owner_all);
  const fs::path systemctl_log = root_ / "systemctl.log";
  env_.set("SYSTEMCTL_LOG", systemctl_log.string());
  env_.set("PATH", shims.string() + ":" + (root_ / "bin").string() + ":/usr/bin:/bin");
  env_.set("QUILLORY_TEST_FEED_BASE", cloud_.base_url() + "/downloads/cli");
  const fs::path unit = root_ / "home" / ".config" / "systemd" / "user" / "quillory-desktop.service";

  // Every call on the bus, to a file; a call of our own marks where each command's calls begin and end.
  const fs::path calls = root_ / "bus-calls.log";
  auto monitor = process::Child::spawn(
      {.program = "/bin/sh",
       .args = {"-c", "exec dbus-monitor --address \"$1\" type=method_call >\"$2\" 2>&1", "sh",
                "unix:path=" + (root_ / "bus").string(), calls.string()},
       .out = process::Stdio::Null,
       .err = process::Stdio::Null});
  ASSERT_TRUE(monitor) << monitor.error().text;
  int marks = 0;
  auto mark = [&] {
    const std::string name = "quillory.test.mark" + std::to_string(++marks);
    // Sent again until seen: the monitor may not be listening yet when the first mark goes out.
    EXPECT_TRUE(eventually([&] {
      (void)bus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                      "org.freedesktop.DBus.NameHasOwner", name});
      return test_support::read_file(calls).find(name) != std::string::npos;
    }));
    return test_support::read_file(calls).size();
  };
  (void)mark();

  struct Case {
    std::vector<std::string> args;
    std::string out;  // the whole output, when it matters
  };
  const std::vector<Case> no_token{
      {{"service", "install", "--start"},
       "installed " + unit.string() +
           "\nenabled via systemctl --user\nstarted (systemctl --user start quillory-desktop.service)\n"},
      {{"service", "status"},
       "unit_file: " + unit.string() + "\nunit_installed: true\nenabled: enabled\nactive: active\n"},
      {{"service", "uninstall"}, "service uninstalled\n"},
      {{"service", "install"}, "installed " + unit.string() + "\nenabled via systemctl --user\n"},
      {{"config", "get"}, ""},
      {{"config", "set", "discovery=true", "auto_update=false", "prefer_os_sandbox=false"}, "ok\n"},
      {{"config", "set", "base_url=" + cloud_.base_url()}, "ok\n"},
      {{"agent", "list"}, ""},
      {{"agent", "set", "gemini_cli", "--enabled", "true"}, "ok: override saved for gemini_cli\n"},
      {{"agent", "clear", "gemini_cli"}, "ok: cleared override for gemini_cli\n"},
      {{"agent", "doctor"}, ""},
      {{"agent", "profile", "list"}, ""},
      {{"update", "--check-only"}, ""},
      {{"dev", "discover"}, ""},
      {{"stop"}, "daemon not running\n"},
      {{"version"}, ""},
  };
  auto without_keyring = [&](const Case& c) {
    const std::string shown = testing::PrintToString(c.args);
    const auto from = mark();
    auto r = run(c.args);
    const auto to = mark();
    EXPECT_EQ(r.status, 0) << shown << "\n" << r.out << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("keyring"))) << shown;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << shown;
    }
    const std::string seen = test_support::read_file(calls).substr(from, to - from);
    EXPECT_THAT(seen, Not(HasSubstr("/org/freedesktop/secrets"))) << shown << " asked the keyring:\n" << seen;
    return r.out;
  };
  for (const auto& c : no_token) (void)without_keyring(c);
  // A profile is made, published and taken back on this machine: the cloud hears of it through the service.
  const std::string created = without_keyring({{"agent", "profile", "create", "--name", "Helper", "--harness",
                                                "gemini_cli", "--workspace", (root_ / "ws").string()},
                                               ""});
  const auto open = created.find('(');
  const auto close = created.find(')', open);
  ASSERT_NE(close, std::string::npos) << created;
  const std::string profile = created.substr(open + 1, close - open - 1);
  (void)without_keyring({{"agent", "profile", "publish", profile, "--yes"}, ""});
  (void)without_keyring({{"agent", "profile", "unpublish", profile}, ""});
  auto state = config::load_file_only();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->open_at_login, std::optional<bool>(true)) << "the last install";
  EXPECT_TRUE(state->discovery_enabled);
  EXPECT_EQ(state->auto_update_checks, std::optional<bool>(false));
  EXPECT_EQ(state->runtime_id, runtime_id_);
  EXPECT_TRUE(fs::exists(unit));
  const std::string systemctl = test_support::read_file(systemctl_log);
  EXPECT_THAT(systemctl, HasSubstr("--user disable --now quillory-desktop.service\n")) << systemctl;
  EXPECT_THAT(systemctl, HasSubstr("--user enable quillory-desktop.service\n")) << systemctl;
  monitor->kill_group(SIGTERM);
  (void)monitor->wait_for(20s);

  const std::vector<std::vector<std::string>> needs_token{
      {"logout"},
      {"refresh"},
      {"register", "--name", "elsewhere"},
      {"config", "set", "open_at_login=false", "discovery=false", "base_url=https://elsewhere.example"},
      // Published once, so the cloud knows the agent: deleting it deletes the cloud's too.
      {"agent", "profile", "delete", profile},
  };
  const auto before = files_under(root_ / "state");
  const auto home_before = files_under(root_ / "home");
  cloud_.clear_log();
  for (const auto& args : needs_token) {
    const std::string shown = testing::PrintToString(args);
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << shown << "\n" << r.out << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("the keyring is locked")) << shown;
    EXPECT_EQ(files_under(root_ / "state"), before) << shown;
    EXPECT_EQ(files_under(root_ / "home"), home_before) << shown;
  }
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(test_support::read_file(systemctl_log), systemctl);

  // Unlocked, the sign-in is still there, with the cloud it was made with.
  start_keyring(true, true);
  ASSERT_TRUE(eventually([&] { return keyring_locked() == "false"; }));
  auto unlocked = run({"status"});
  EXPECT_EQ(fields_of(unlocked.out)["signed_in"], "true") << unlocked.out << unlocked.err;
  EXPECT_EQ(fields_of(unlocked.out)["base_url"], cloud_.base_url()) << unlocked.out;
}

}  // namespace
}  // namespace quillory
