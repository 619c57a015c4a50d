// A host program's surroundings for a test that runs it as its own process: a private HOME, state
// directory and keyring service under /var/tmp, the scripted agent on PATH as `gemini` (found by
// discovery), signed in to the in-process stand-in cloud and registered as one runtime. Tokens travel to the
// host through the Secret Service of scripts/test's D-Bus session, so the tests are skipped without one.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/test_support.h"
#include "state/config.h"
#include "state/secret.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"

namespace quillory::fake_cloud {

class SignedInHost : public ::testing::Test {
 protected:
  // `name` tells the test's folders and keyring service from another test program's.
  explicit SignedInHost(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs the Secret Service of scripts/test's D-Bus session";
    namespace fs = std::filesystem;
    // Not under /tmp: agents refuse a state directory in the shared temp roots.
    std::string pattern = "/var/tmp/quillory-" + name_ + "-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    for (const char* d : {"home", "ws", "bin"}) fs::create_directories(root_ / d);
    test_support::make_state_dir(root_ / "state");
    fs::create_symlink(FAKE_AGENT, root_ / "bin" / "gemini");
    env_.set("HOME", (root_ / "home").string());
    env_.set("QUILLORY_DESKTOP_HOME", (root_ / "state").string());
    env_.set("QUILLORY_DESKTOP_KEYRING_SERVICE", "quillory-" + name_ + "-" + root_.filename().string());
    env_.unset("QUILLORY_DESKTOP_SECRETS");
    env_.unset("QUILLORY_DESKTOP_IPC_ADDR");
    env_.unset("XDG_CONFIG_HOME");
    env_.set("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
    secret::TOKEN_STORE.clear();
    seeded_ = true;

    runtime_id_ = cloud_.add_runtime();
    ASSERT_TRUE(sign_in_state(cloud_).stored);
    ASSERT_TRUE(config::update([&](config::State& st) {
      st.runtime_id = runtime_id_;
      st.allow_full_user_agent = true;
      st.prefer_os_sandbox = false;
      st.open_at_login = false;
      st.default_workspace_roots = {(root_ / "ws").string()};
    }));
  }

  void TearDown() override {
    if (!seeded_) return;
    (void)config::clear_session();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Agent processes started for this test: the scripted agent's executable, working in our directories.
  std::vector<pid_t> our_agents() const { return test_support::processes_of(FAKE_AGENT, root_); }

  FakeCloud cloud_;
  std::filesystem::path root_;
  std::string runtime_id_;
  test_support::EnvOverrides env_;
  bool seeded_ = false;

 private:
  std::string name_;
};

}  // namespace quillory::fake_cloud
