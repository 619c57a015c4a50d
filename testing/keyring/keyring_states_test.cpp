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

}  // namespace
}  // namespace quillory
