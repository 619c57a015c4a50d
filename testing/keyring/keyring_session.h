// A D-Bus session and a gnome-keyring of the test's own, as a login, a reboot, an SSH session or a
// desktop leaves them, with their files in the test's directory, so nothing of the caller's session is
// touched.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/process.h"
#include "base/test_support.h"
#include "state/config.h"
#include "state/daemon.h"
#include "state/secret.h"
#include "testing/fake_cloud.h"
#include "testing/virtual_display.h"
#include "testing/worker_host/signed_in_state.h"

namespace quillory::keyring_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path PROGRAM = QUILLORY_PROGRAM;
inline const fs::path AGENT = FAKE_AGENT;
inline const fs::path BUS_DAEMON = DBUS_DAEMON;
inline const fs::path KEYRING_DAEMON = GNOME_KEYRING_DAEMON;
inline const fs::path BROWSER = BROWSER_SHIM;
inline const fs::path PROMPTER = "/usr/libexec/gcr-prompter";
inline const fs::path A11Y_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher";
inline constexpr std::string_view PASSWORD = "keyring-test-password";

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return test_support::eventually(done, limit);
}

// The report of `status`, by label.
inline std::map<std::string, std::string> fields_of(const std::string& report) {
  std::map<std::string, std::string> out;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.size() < 20) continue;
    out[line.substr(0, colon)] = line.substr(20);
  }
  return out;
}

// A session bus that activates nothing (so a Secret Service exists only when the test starts one) and
// the gnome-keyring on it, as a login, a reboot or an SSH session leaves them.
class KeyringStates : public ::testing::Test {
 protected:
  // A desktop session: a display the keyring can ask its password on.
  virtual bool with_display() const { return false; }
  // On that display, the accessibility bus through which a test reads the window's page.
  virtual bool with_accessibility() const { return false; }

  void SetUp() override {
    // Not under /tmp: agents refuse a state directory in the shared temp roots.
    std::string pattern = "/var/tmp/quillory-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    for (const char* d : {"home", "ws", "bin", "data"}) fs::create_directories(root_ / d);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    test_support::make_state_dir(root_ / "state");
    fs::create_symlink(AGENT, root_ / "bin" / "gemini");

    // With a display, the bus starts gcr's prompter on it when the keyring asks for a password, as a
    // desktop session's bus does; without one, nothing can ask.
    std::string services;
    if (with_display()) {
      start_display();
      if (HasFatalFailure()) return;
      fs::create_directories(root_ / "services");
      for (const char* name : {"SystemPrompter", "PrivatePrompter"})
        std::ofstream(root_ / "services" / (std::string("org.gnome.keyring.") + name + ".service"))
            << "[D-BUS Service]\nName=org.gnome.keyring." << name << "\nExec=" << PROMPTER << "\n";
      if (with_accessibility())
        std::ofstream(root_ / "services" / "org.a11y.Bus.service")
            << "[D-BUS Service]\nName=org.a11y.Bus\nExec=" << A11Y_BUS_LAUNCHER << "\n";
      services = "<servicedir>" + (root_ / "services").string() + "</servicedir>";
    }
    std::ofstream(root_ / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << (root_ / "bus").string()
        << "</listen><auth>EXTERNAL</auth>" << services
        << "<policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    auto bus = process::Child::spawn(
        {.program = BUS_DAEMON.string(),
         .args = {"--config-file=" + (root_ / "bus.conf").string(), "--nofork", "--nopidfile"},
         .out = process::Stdio::Null,
         .err = process::Stdio::Null});
    ASSERT_TRUE(bus) << bus.error().text;
    bus_ = std::move(*bus);
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "bus"); }));

    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "bus").string());
    env_.set("XDG_RUNTIME_DIR", (root_ / "run").string());
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
    if (!with_display()) env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    env_.set("HOME", (root_ / "home").string());
    env_.set("QUILLORY_DESKTOP_HOME", (root_ / "state").string());
    env_.unset("QUILLORY_DESKTOP_KEYRING_SERVICE");
    env_.unset("QUILLORY_DESKTOP_SECRETS");
    env_.unset("QUILLORY_DESKTOP_IPC_ADDR");
    env_.unset("XDG_CONFIG_HOME");
    env_.set("BROWSER", BROWSER.string());
    env_.set("QUILLORY_BROWSER_SHIM_LOG", (root_ / "browser.log").string());
    env_.set("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
    secret::TOKEN_STORE.clear();
  }

  void TearDown() override {
    keyring_.reset();
    bus_.reset();
    display_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // gdbus's answer, or "" when the call failed.
  std::string bus_call(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"call", "--session"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = process::run({.program = "gdbus", .args = all}, 20s);
    return r && r->status == 0 ? r->out : "";
  }
  // "true", "false", or "" when there is no default keyring (or no Secret Service) to ask.
  std::string keyring_locked() const {
    const std::string answer = bus_call(
        {"--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets/collection/login",
         "--method", "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"});
    if (answer.find("true") != std::string::npos) return "true";
    if (answer.find("false") != std::string::npos) return "false";
    return "";
  }
  bool service_on_bus() const {
    return bus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                     "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"})
               .find("true") != std::string::npos;
  }

  // The daemon in the foreground, our child: with `--unlock` it reads the password and unlocks (or first
  // creates) the login keyring; without, a keyring on disk stays locked and none is created.
  void start_keyring(bool unlock, bool replace = false) {
    std::vector<std::string> args{"--foreground", "--components=secrets"};
    if (unlock) args.push_back("--unlock");
    if (replace) args.push_back("--replace");
    // Its messages go to a file of the test's, shown when a test fails on the keyring.
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>>\"$KEYRING_LOG\"", KEYRING_DAEMON.string()});
    env_.set("KEYRING_LOG", (root_ / "keyring.log").string());
    auto daemon = process::Child::spawn({.program = "/bin/sh",
                                         .args = args,
                                         .in = unlock ? process::Stdio::Pipe : process::Stdio::Null,
                                         .out = process::Stdio::Null,
                                         .err = process::Stdio::Null});
    ASSERT_TRUE(daemon) << daemon.error().text;
    if (unlock) {
      ASSERT_EQ(::write(daemon->stdin_fd(), PASSWORD.data(), PASSWORD.size()),
                static_cast<ssize_t>(PASSWORD.size()));
      daemon->close_stdin();
    }
    // A replaced daemon ends by itself once the new one has taken over.
    std::optional<process::Child> old = std::move(keyring_);
    keyring_ = std::move(*daemon);
    if (old) {
      ASSERT_TRUE(old->wait_for(20s).has_value());
    }
    ASSERT_TRUE(eventually([&] { return service_on_bus(); }));
  }
  void stop_keyring() {
    ASSERT_TRUE(keyring_);
    keyring_->kill_group(SIGTERM);
    ASSERT_TRUE(keyring_->wait_for(20s).has_value());
    keyring_.reset();
    ASSERT_TRUE(eventually([&] { return !service_on_bus(); }));
  }
  // What a reboot leaves: the login keyring on disk, and a daemon that has not been given its password.
  void reboot_keyring() {
    stop_keyring();
    start_keyring(false);
    ASSERT_TRUE(eventually([&] { return keyring_locked() == "true"; }));
  }

  // Signed in to the stand-in cloud, registered, with the fake agent as the harness, as `setup` leaves a
  // machine; through the unlocked keyring.
  void set_up_machine() {
    runtime_id_ = cloud_.add_runtime();
    ASSERT_TRUE(fake_cloud::sign_in_state(cloud_, runtime_id_).stored);
    ASSERT_TRUE(config::update([&](config::State& st) {
      st.allow_full_user_agent = true;
      st.prefer_os_sandbox = false;
      st.open_at_login = false;
      st.default_workspace_roots = {(root_ / "ws").string()};
    }));
  }

  // GET /status of the running service, as the window and the tray ask it; status 0 when it did not answer.
  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply local_status() const { return local_get("/status", 60s); }
  // A GET of the running service, as the window and the tray make it; status 0 when it got no answer within
  // `limit`.
  Reply local_get(const std::string& path, std::chrono::seconds limit) const {
    const std::string addr = daemon::running_addr(root_ / "state");
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return {};
    httplib::Client client("127.0.0.1", std::stoi(addr.substr(colon + 1)));
    std::string token = test_support::read_file(root_ / "state" / "ipc_token");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    client.set_default_headers({{"x-quillory-ipc-token", token}});
    client.set_read_timeout(limit);
    auto reply = client.Get(path);
    return reply ? Reply{reply->status, reply->body} : Reply{};
  }

  process::Output run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s) const {
    auto r = process::run({.program = PROGRAM.string(), .args = args, .cwd = root_ / "ws"}, limit);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : process::Output{};
  }

  fake_cloud::FakeCloud cloud_;
  fs::path root_;
  std::string runtime_id_;
  test_support::EnvOverrides env_;
  std::optional<process::Child> bus_;
  std::optional<process::Child> keyring_;
  std::optional<process::Child> display_;

 private:
  void start_display() {
    auto display = test_support::start_virtual_display();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(display->server);
    env_.set("DISPLAY", display->name);
  }
};

}  // namespace quillory::keyring_test
