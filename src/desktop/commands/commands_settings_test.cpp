/*
 * Checks the settings commands by what they leave behind: the outcome returned, the state read
 * back, the link in the home directory and the log of a small browser script. SettingsTest adds
 * ways to read the permission and to write raw state text, and OpenAccount builds on it by putting
 * its own opener in the environment. The sandbox program is replaced through an override that
 * teardown resets, and the login item through the hooks handed to the command.
 */
#include "desktop/commands/commands_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/execution_policy.h"
#include "base/platform_words.h"
#include "desktop/commands/commands_test_support.h"

namespace quillory::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SettingsTest : public commands_test::CommandsTest {
 protected:
  // Tests here point the sandbox at a missing file or at a shim, and the nullopt keeps that choice
  // from reaching the next test.
  void TearDown() override {
    execution_policy::set_sandbox_exec_program_for_tests(std::nullopt);
    CommandsTest::TearDown();
  }
  // The error text is streamed into the assertion, which evaluates it on failure alone, so error()
  // is not called on a result that holds a value. "(unreadable)" matches none of the modes, so the
  // caller's comparison fails too.
  std::string permission() const {
    auto read = ui_run_permission();
    EXPECT_TRUE(read.has_value()) << read.error().text;
    return read.value_or("(unreadable)");
  }
  // Writes the text as it stands, which lets a test store something that is not JSON. The
  // temporary stream closes at the end of the statement, so the content is on file before a
  // command reads it.
  void write_state(const std::string& json) const {
    fs::create_directories(state_);
    std::ofstream(state_ / "state.json") << json;
  }
};

TEST_F(SettingsTest, RunPermissionReadsBothFlagsAndWritesOneMode) {
  EXPECT_EQ(permission(), "");
  // Both flags set at once contradict each other and read as "conflict"; choosing "standard" must
  // then clear prefer_os_sandbox as well as report success.
  edit_state([](config::State& s) { s.allow_full_user_agent = s.prefer_os_sandbox = true; });
  EXPECT_EQ(permission(), "conflict");
  const auto standard = ui_set_run_permission("standard");
  EXPECT_TRUE(standard.ok) << standard.technical;
  EXPECT_EQ(standard.headline, "Standard run enabled");
  EXPECT_EQ(permission(), "standard");
  EXPECT_FALSE(config::load()->prefer_os_sandbox);

  // "Standard" with a capital is refused, so the match is exact. Reading the permission after each
  // refusal shows that nothing was written.
  for (std::string_view choice : {"", "Standard", "full"}) {
    const auto refused = ui_set_run_permission(choice);
    EXPECT_FALSE(refused.ok) << choice;
    EXPECT_EQ(refused.headline, "Unknown run permission") << choice;
    EXPECT_EQ(permission(), "standard") << choice;
  }

  // A broken state file is an error, kept apart from the "" that means nothing was chosen yet.
  write_state("{not json");
  EXPECT_FALSE(ui_run_permission().has_value());
}

TEST_F(SettingsTest, RestrictedRunNeedsTheSandboxAndFoldersItCanKeepTheStateOutOf) {
  ASSERT_TRUE(ui_set_run_permission("standard").ok);
  execution_policy::set_sandbox_exec_program_for_tests(dir_.path() / "no-sandbox-exec");
  auto refused = ui_set_run_permission("restricted");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.headline, platform_words::adapt_fixed("Restricted run is not available on this Mac"));
  EXPECT_EQ(permission(), "standard");

  // With the shim in place the sandbox check passes, so the next refusal can come from the
  // profile's folders.
  execution_policy::set_sandbox_exec_program_for_tests(fs::path(QUILLORY_SOURCE_DIR) /
                                                       "testing/shims/sandbox-exec");
  agent_profiles::NewProfile wide;
  wide.name = "Wide";
  wide.harness_id = "codex";
  wide.workspaces = {agent_profiles::WorkspaceScope{dir_.path().string()}};  // holds the state directory
  auto made = agent_profiles::create(wide);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  ASSERT_TRUE(agent_profiles::set_published(made->id, true).has_value());
  refused = ui_set_run_permission("restricted");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.headline, "Wide cannot run sandboxed");
  EXPECT_EQ(permission(), "standard");

  // Unpublishing changes neither the profile's folder nor the sandbox, yet the same request now
  // succeeds: the folder of an unpublished profile does not block restricted mode.
  ASSERT_TRUE(agent_profiles::set_published(made->id, false).has_value());
  const auto enabled = ui_set_run_permission("restricted");
  EXPECT_TRUE(enabled.ok) << enabled.technical;
  EXPECT_EQ(permission(), "restricted");
}

TEST_F(SettingsTest, InstallingTheCommandLinkNeedsConsent) {
  const auto refused = ui_install_cli(false);
  EXPECT_EQ(actions::to_json(refused).dump(),
            R"({"ok":false,"headline":"Nothing was changed","detail":"This action needs your confirmation )"
            R"(before it runs.","technical":"confirm flag not set"})");
  // symlink_status looks at the link itself, so a link with a missing target would be noticed here
  // too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / ".local" / "bin" / "quillory")));

  const auto installed = ui_install_cli(true);
  EXPECT_TRUE(installed.ok) << installed.technical;
  EXPECT_TRUE(fs::is_symlink(home_ / ".local" / "bin" / "quillory"));
}

class OpenAccount : public SettingsTest {
 protected:
  // Puts a shell script in BROWSER and points PATH at a directory not created here, so an opener
  // installed on the machine is not picked up.
  void SetUp() override {
    SettingsTest::SetUp();
    log_ = dir_.path() / "browser.log";
    const fs::path opener = dir_.path() / "browser";
    // Each argument is appended on its own line, so an extra argument or a second launch shows up
    // as an extra line. The stream is closed before the script runs, since Linux refuses to
    // execute a file that is open for writing.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log_.string() << "'\n";
    ::chmod(opener.c_str(), 0755);
    env_.set("BROWSER", opener.string());
    env_.set("PATH", (dir_.path() / "empty-bin").string());
  }
  // What the opener was asked to open: it runs on its own, so its log may come a little later.
  std::vector<std::string> opened() const {
    // Polls every 20 ms for up to 10 seconds. The log is read from its start in each round, but a
    // round begins only while lines is empty, so no line is counted twice; a timeout returns an
    // empty list and the comparison fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines;
    while (lines.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }
  fs::path log_;
};

TEST_F(OpenAccount, OpensTheStoredAddressOrTheBuiltInOne) {
  const std::string fallback = config::default_base_url();
  struct Case {
    std::string state_json, want;
  };
  // An empty address, one with a scheme that cannot be used and a file that is not JSON all lead
  // to the built-in address.
  const Case cases[] = {
      {R"({"base_url": ""})", fallback},
      {R"j({"base_url": "javascript:alert(1)"})j", fallback},
      {"{not json", fallback},
  };
  for (const auto& c : cases) {
    write_state(c.state_json);
    // Without this, opened() would return at once with the line left by the case before.
    fs::remove(log_);
    const auto got = ui_open_account();
    EXPECT_TRUE(got.ok) << c.state_json << ": " << got.technical;
    EXPECT_EQ(got.headline, "Opened Quillory in your browser");
    EXPECT_EQ(got.detail, c.want);
    EXPECT_EQ(opened(), std::vector<std::string>{c.want}) << c.state_json;
  }
  // The last case left text that is not JSON, so the file is removed before edit_state works on
  // the state.
  fs::remove(state_ / "state.json");
  edit_state([](config::State& s) { s.base_url = "http://127.0.0.1:9"; });
  fs::remove(log_);
  EXPECT_EQ(ui_open_account().detail, "http://127.0.0.1:9");
  EXPECT_EQ(opened(), std::vector<std::string>{"http://127.0.0.1:9"});
}

TEST_F(OpenAccount, ReportsAnOpenerThatCannotStart) {
  // Now neither BROWSER nor PATH leads to a program that can start.
  env_.set("BROWSER", (dir_.path() / "missing-browser").string());
  const auto got = ui_open_account();
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.headline, "Could not open your browser");
  EXPECT_EQ(got.detail, "");
  EXPECT_FALSE(got.technical.empty());
}

// Refuses each change with a fixed message, so the test can look for that message in the outcome.
class FailingLoginItem final : public platform::OpenAtLogin {
 public:
  std::expected<void, platform::Error> set(bool, std::string_view) override {
    return std::unexpected(platform::Error{platform::Error::Kind::Other, "login item refused"});
  }
  std::expected<bool, platform::Error> enabled() override { return true; }
};

TEST_F(SettingsTest, CoreSettingsGoThroughTheHooks) {
  ipc::Hooks hooks = hooks_finding_nothing();
  hooks.open_at_login = std::make_shared<FailingLoginItem>();
  const auto login = ui_set_open_at_login(hooks, false);
  EXPECT_FALSE(login.ok);
  EXPECT_EQ(login.headline, "Could not change the login setting");
  EXPECT_THAT(login.technical, HasSubstr("login item refused"));
  // The command reports failure, yet the state must hold false, the value that was asked for.
  EXPECT_EQ(config::load()->open_at_login, false);

  const auto on = ui_set_discovery(hooks, true);
  EXPECT_TRUE(on.ok) << on.technical;
  EXPECT_EQ(on.headline, "Quillory will keep checking your agent software");
  EXPECT_TRUE(config::load()->discovery_enabled);
  // Turning discovery on also fills the cache. The hooks find nothing, but four agents are still
  // listed.
  EXPECT_EQ(config::load()->agents_cache.size(), 4u);
  EXPECT_TRUE(ui_set_discovery(hooks, false).ok);
  EXPECT_FALSE(config::load()->discovery_enabled);
}

}  // namespace
}  // namespace quillory::commands
