// The user actions against a private home and state directory, with probes that see only the agents a
// test asks for, npm and the browser replaced by recording stand-ins.
#include "service/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/platform_words.h"
#include "discovery/adapter_install_doctor.h"
#include "service/actions_test_support.h"

namespace quillory::actions {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(OutcomeWire, KeysInOrderEmptyTextsLeftOut) {
  struct Case {
    Outcome outcome;
    std::string_view want;
  };
  for (const auto& [outcome, want] : {
           Case{Outcome::success("Done"), R"({"ok":true,"headline":"Done"})"},
           Case{Outcome::success("Done", "More.", "log"),
                R"({"ok":true,"headline":"Done","detail":"More.","technical":"log"})"},
           Case{Outcome::failed("No", "why"), R"({"ok":false,"headline":"No","technical":"why"})"},
           Case{Outcome::failed("No", "").with_detail("Then."),
                R"({"ok":false,"headline":"No","detail":"Then."})"},
       })
    EXPECT_EQ(to_json(outcome).dump(), want);
}

TEST(OutcomeWire, DiagnosticsKeepTechnicalAlways) {
  Diagnostics d{{row("A", "b", "ready")}, ""};
  EXPECT_EQ(to_json(d).dump(), R"({"rows":[{"label":"A","value":"b","tone":"ready"}],"technical":""})");
}

TEST(JoinStreams, SectionsOnlyForStreamsWithText) {
  EXPECT_EQ(join_streams("m", "", ""), "m");
  EXPECT_EQ(join_streams("m", "o", ""), "m\n\n--- stdout ---\no");
  EXPECT_EQ(join_streams("m", "", "e"), "m\n\n--- stderr ---\ne");
  EXPECT_EQ(join_streams("m", "o", "e"), "m\n\n--- stdout ---\no\n\n--- stderr ---\ne");
}

class Actions : public service_test::ActionsTest {
 protected:
  // A PATH of one directory holding a `node` and, when asked, the npm stand-in.
  fs::path tools(bool with_npm, const std::string& npm_mode = "fail") {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "node") << "#!/bin/sh\necho v22.1.0\n";
    ::chmod((bin / "node").c_str(), 0755);
    if (with_npm) {
      fs::copy_file(FAKE_NPM, bin / "npm", fs::copy_options::overwrite_existing);
      env_.set("FAKE_NPM_MODE", npm_mode);
      env_.set("FAKE_NPM_REGISTRY", "http://127.0.0.1:9/npm/");
      env_.set("FAKE_NPM_LOG", (dir_.path() / "npm.log").string());
    }
    env_.set("PATH", bin.string());
    return bin;
  }
  // Hooks whose probe finds the codex program (its adapter is never there).
  ipc::Hooks hooks_with_codex() {
    ipc::Hooks hooks = hooks_with_ready();
    auto base = hooks.discover_options;
    hooks.discover_options = [base] {
      auto o = base();
      o.resolve_command = [](std::string_view command) {
        return command == "codex" ? std::optional<fs::path>("/opt/codex/bin/codex") : std::nullopt;
      };
      return o;
    };
    return hooks;
  }
  // $BROWSER that only writes down what it was asked to open.
  fs::path browser_log() {
    const fs::path opener = dir_.path() / "opener";
    const fs::path log = dir_.path() / "opened.log";
    std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\n";
    ::chmod(opener.c_str(), 0755);
    env_.set("BROWSER", opener.string());
    return log;
  }
};

TEST_F(Actions, DiscoverOnceCountsReadyAgentsAndStoresTheList) {
  tools(false);
  struct Case {
    ipc::Hooks hooks;
    std::size_t listed;
    std::string_view headline;
  };
  for (const auto& [hooks, listed, headline] : {
           Case{hooks_with_ready(), 4, platform_words::adapt_fixed("No agent software found on this Mac")},
           Case{hooks_with_codex(), 4, "Found agent software, but none is ready yet"},
           Case{hooks_with_ready({"One"}), 5, "1 agent is ready"},
           Case{hooks_with_ready({"One", "Two"}), 6, "2 agents are ready"},
       }) {
    EXPECT_EQ(discover_once(hooks), Outcome::success(std::string(headline)));
    const auto state = stored();
    EXPECT_EQ(state.agents_cache.size(), listed) << headline;
    EXPECT_TRUE(state.agents_cache_at);
  }

  break_state();
  const auto failed = discover_once(hooks_with_ready());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.headline, "Could not check your agent software");
  EXPECT_THAT(failed.technical, HasSubstr("json: "));
}

TEST_F(Actions, SetDiscoveryProbesOnlyWhenTurningOn) {
  ASSERT_TRUE(config::update([](config::State& s) {
    s.discovery_enabled = true;
    config::AgentCacheEntry kept;
    kept.id = "kept";
    kept.name = "Kept";
    kept.status = "ready";
    s.agents_cache = {kept};
  }));
  const auto before = stored();
  EXPECT_EQ(set_discovery(hooks_with_ready(), false),
            Outcome::success("Automatic checking is off",
                             "Use Check now when you install or update agent software."));
  auto state = stored();
  EXPECT_FALSE(state.discovery_enabled);
  EXPECT_EQ(state.agents_cache, before.agents_cache);
  EXPECT_EQ(state.agents_cache_at, before.agents_cache_at);
  EXPECT_EQ(probes(), 0);

  EXPECT_EQ(set_discovery(hooks_with_ready({"One"}), true),
            Outcome::success("Quillory will keep checking your agent software"));
  state = stored();
  EXPECT_TRUE(state.discovery_enabled);
  EXPECT_EQ(state.agents_cache.size(), 5u);
  EXPECT_EQ(probes(), 1);

  break_state();
  for (bool enabled : {true, false}) {
    const auto failed = set_discovery(hooks_with_ready(), enabled);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.headline, "Could not change automatic checking");
    EXPECT_THAT(failed.technical, HasSubstr("json: "));
  }
}

TEST_F(Actions, AgentFixThatNoLongerAppliesDoesNothing) {
  tools(true);
  const auto out = agent_action(hooks_with_ready(), "install:claude_code\n");
  EXPECT_EQ(
      out,
      Outcome::failed("That fix no longer applies",
                      "action \"install:claude_code\\n\" not present after refresh")
          .with_detail("Agent state changed while the window was open. Reopen Agents to see current fixes."));
  EXPECT_FALSE(fs::exists(dir_.path() / "npm.log"));
  EXPECT_TRUE(stored().agents_cache_at);
}

TEST_F(Actions, AgentFixPagesAndManualSteps) {
  tools(false);  // node but no npm: the codex adapter cannot be installed from here
  const auto log = browser_log();
  const auto hooks = hooks_with_codex();

  EXPECT_EQ(agent_action(hooks, "open:nodejs"),
            Outcome::success("Opened in your browser", "https://nodejs.org/"));
  const auto docs = agent_action(hooks, "docs_adapter:codex");
  EXPECT_TRUE(docs.ok);
  EXPECT_THAT(docs.detail, HasSubstr("https://"));
  EXPECT_EQ(service_test::await_lines(log, 2),
            (std::vector<std::string>{"https://nodejs.org/", docs.detail}));

  const auto manual = agent_action(hooks, "manual:codex");
  EXPECT_TRUE(manual.ok);
  EXPECT_EQ(manual.headline, "Manual steps are ready to copy");
  EXPECT_EQ(manual.detail, platform_words::adapt("Run these in Terminal, then choose Check now."));
  EXPECT_EQ(manual.technical, adapter_install::manual_install_instructions("codex").value());

  // No opener can be started.
  env_.set("BROWSER", (dir_.path() / "missing-opener").string());
  const auto unopened = agent_action(hooks, "open:nodejs");
  EXPECT_FALSE(unopened.ok);
  EXPECT_EQ(unopened.headline, "Could not open your browser");
  EXPECT_THAT(unopened.technical, HasSubstr("open https://nodejs.org/: "));
}

TEST_F(Actions, AgentFixInstallReportsNpmFailureWithItsOutput) {
  tools(true, "fail");
  const auto out = agent_action(hooks_with_codex(), "install:codex");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.headline, "Could not install the connector for codex");
  EXPECT_EQ(out.detail, platform_words::adapt_fixed("Nothing on this Mac was changed."));
  EXPECT_THAT(out.technical, HasSubstr("\n\n--- stderr ---\n"));
  EXPECT_THAT(out.technical, HasSubstr("0123456789"));
  EXPECT_THAT(service_test::read_lines(dir_.path() / "npm.log"), ::testing::Contains("npm start"));
}

class RecordingLoginItem final : public platform::OpenAtLogin {
 public:
  std::expected<void, platform::Error> set(bool enabled, std::string_view exe) override {
    calls.emplace_back(enabled, std::string(exe));
    if (fail) return std::unexpected(platform::Error{platform::Error::Kind::Other, "login item refused"});
    return {};
  }
  std::expected<bool, platform::Error> enabled() override { return !calls.empty() && calls.back().first; }
  std::vector<std::pair<bool, std::string>> calls;
  bool fail = false;
};

TEST_F(Actions, OpenAtLoginSavesThenAppliesToTheLoginItem) {
  auto item = std::make_shared<RecordingLoginItem>();
  ipc::Hooks hooks;
  hooks.open_at_login = item;
  hooks.exe = "/opt/quillory-desktop";
  EXPECT_EQ(set_open_at_login(hooks, false), Outcome::success("Quillory will no longer open at login"));
  EXPECT_EQ(set_open_at_login(hooks, true), Outcome::success("Quillory will open when you log in"));
  EXPECT_EQ(item->calls, (std::vector<std::pair<bool, std::string>>{{false, "/opt/quillory-desktop"},
                                                                    {true, "/opt/quillory-desktop"}}));
  EXPECT_EQ(stored().open_at_login, true);

  // A refusing login item: the state keeps the new value.
  item->fail = true;
  EXPECT_EQ(set_open_at_login(hooks, false),
            Outcome::failed("Could not change the login setting", "login item refused"));
  EXPECT_EQ(stored().open_at_login, false);

  // A state that cannot be saved: the login item is not touched.
  item->fail = false;
  break_state();
  const auto failed = set_open_at_login(hooks, true);
  EXPECT_EQ(failed.headline, "Could not change the login setting");
  EXPECT_THAT(failed.technical, HasSubstr("json: "));
  EXPECT_EQ(item->calls.size(), 3u);
}

TEST_F(Actions, OpenAtLoginWithoutAHookUsesThePlatformItem) {
  // The isolated state directory's login item is the stub file in it.
  ipc::Hooks hooks;
  hooks.exe = "/bin/sh";
  EXPECT_EQ(set_open_at_login(hooks, true), Outcome::success("Quillory will open when you log in"));
  EXPECT_TRUE(platform::default_open_at_login()->enabled().value_or(false));
  EXPECT_EQ(set_open_at_login(hooks, false), Outcome::success("Quillory will no longer open at login"));
  EXPECT_FALSE(platform::default_open_at_login()->enabled().value_or(true));
}

TEST_F(Actions, InstallCliLinksOrKeepsWhatIsThere) {
  const auto out = install_cli();
  ASSERT_TRUE(out.ok) << out.technical;
  EXPECT_EQ(out.headline, "Installed the quillory command");
  EXPECT_EQ(out.detail, "Make sure ~/.local/bin is on your PATH, then run: quillory whoami");
  EXPECT_THAT(out.technical, ::testing::StartsWith("Installed "));
  EXPECT_TRUE(fs::is_symlink(home_ / ".local/bin/quillory"));

  fs::remove(home_ / ".local/bin/quillory");
  std::ofstream(home_ / ".local/bin/quillory") << "mine";
  const auto refused = install_cli();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.headline, "Could not install the quillory command");
  EXPECT_THAT(refused.technical, HasSubstr("not a link to a Quillory program"));
  EXPECT_EQ(test_support::read_file(home_ / ".local/bin/quillory"), "mine");
}

TEST_F(Actions, AccountUrlFallsBackToTheBuiltInAddress) {
  EXPECT_EQ(account_url(), config::default_base_url());
  ASSERT_TRUE(config::update([](config::State& s) { s.base_url = "https://example.test"; }));
  EXPECT_EQ(account_url(), "https://example.test");
  ASSERT_TRUE(config::update([](config::State& s) { s.base_url.clear(); }));
  EXPECT_EQ(account_url(), config::default_base_url());
  break_state();
  EXPECT_EQ(account_url(), config::default_base_url());
}

}  // namespace
}  // namespace quillory::actions
