// The agent command on a machine of its own: the scripted agent stands in for the harness programs on
// PATH, and an npm stand-in installs adapters that start it.
#include "cli/cli_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/cli_agent_test_support.h"
#include "state/config.h"

namespace quillory::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::lines_of;
using testing_support::Ran;
using testing_support::Words;

class AgentCommand : public testing_support::AgentMachine {
 protected:
  Ran agent(const Words& args) {
    return capture([&] { return cmd_agent(args); });
  }
  config::State stored() const {
    auto state = config::load();
    EXPECT_TRUE(state) << (state ? "" : state.error().text());
    return state ? *state : config::State{};
  }
  // Grok and Gemini ready; Codex's CLI found but not its adapter.
  void codex_without_adapter() {
    for (const char* name : {"grok", "gemini", "codex"}) link(name, FAKE_AGENT);
    usable_node();
  }
  // The npm stand-in on PATH; with `failing` set, installs of packages whose spec holds that word fail
  // with two lines on stderr.
  fs::path npm(const std::string& failing = {}) {
    env_.set("FAKE_AGENT", FAKE_AGENT);
    env_.set("FAKE_NPM_LOG", (root() / "npm.log").string());
    std::string body;
    if (!failing.empty())
      body = "case \"$*\" in *" + failing +
             "*) echo 'npm ERR! first line' >&2; printf 'npm ERR! last line\\r\\n' >&2; exit 1 ;; esac\n";
    return script(bin() / "npm", body + "exec '" + std::string(FAKE_NPM) + "' \"$@\"");
  }
  std::string npm_log() const { return test_support::read_file(root() / "npm.log"); }
};

TEST_F(AgentCommand, RefusesMissingAndUnknownWordsBeforeDoingAnything) {
  struct Case {
    Words args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "usage: quillory agent list|probe|doctor|setup|install-adapter|set|clear … (see quillory help)"},
      {{"foo"},
       "unknown agent subcommand \"foo\" (list|probe|doctor|setup|install-adapter|set|clear|scan|profile)"},
      {{"List"},
       "unknown agent subcommand \"List\" (list|probe|doctor|setup|install-adapter|set|clear|scan|profile)"},
      {{"install-adapter"}, "usage: quillory agent install-adapter <claude_code|codex> --yes"},
      {{"set"},
       "usage: quillory agent set grok_build [--command PATH] [--enabled true|false] [--acp-args a,b,c]"},
      {{"clear"}, "usage: quillory agent clear grok_build"},
  };
  for (const auto& c : cases) {
    const auto ran = agent(c.args);
    EXPECT_EQ(ran.error(), c.error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_FALSE(fs::exists(state() / "state.json"));
}

TEST_F(AgentCommand, ListShowsEachAgentAndTipsOnlyTheMissingAdapters) {
  codex_without_adapter();
  const auto ran = agent({"list"});
  ASSERT_TRUE(ran.result) << ran.error();
  const auto lines = lines_of(ran.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "worker_supported: grok_build, claude_code, codex, gemini_cli");
  EXPECT_EQ(lines[1],
            "grok_build  status=ready  ready=true  availability=available  acp_kind=native  enabled=true  "
            "path=" +
                (bin() / "grok").string() + "  source=built_in  detail=ACP reachable");
  EXPECT_EQ(lines[2], "  acp_argv: " + (bin() / "grok").string() + " agent --no-leader stdio");
  // A ready agent has no next step; the two that are not ready have one each.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("  next: "); }), 2);
  EXPECT_THAT(ran.out, HasSubstr("\nclaude_code  status=not_ready  ready=false  availability=not_installed  "
                                 "acp_kind=adapter  enabled=true  path=-  source=built_in  detail="));
  EXPECT_THAT(ran.out, HasSubstr("\ncodex  status=not_ready  ready=false  availability=adapter_missing  "
                                 "acp_kind=adapter  enabled=true  path=-  source=built_in  detail="));
  EXPECT_THAT(ran.out, HasSubstr("  underlying_cli: " + (bin() / "codex").string() +
                                 "\n"
                                 "  adapter_npm: @agentclientprotocol/codex-acp\n  next: "));
  EXPECT_EQ(lines.back(),
            "Tip: diagnose with `quillory agent doctor`; set these up with consent via `quillory agent setup "
            "--install --yes` (ids: codex)");
  EXPECT_FALSE(fs::exists(state() / "state.json")) << "list writes nothing";
}

TEST_F(AgentCommand, ProbePrintsTheAgentStoresTheCacheAndFailsWhenNotReady) {
  codex_without_adapter();
  auto unknown = agent({"probe", "nope"});
  EXPECT_EQ(unknown.error(), "unknown agent \"nope\"");
  EXPECT_EQ(unknown.out, "");
  EXPECT_FALSE(fs::exists(state() / "state.json"));

  auto grok = agent({"probe"});
  ASSERT_TRUE(grok.result) << grok.error();
  EXPECT_EQ(nlohmann::json::parse(grok.out).value("id", ""), "grok_build");
  EXPECT_TRUE(grok.out.ends_with("}\n"));
  EXPECT_EQ(stored().agents_cache.size(), 4u);

  ASSERT_TRUE(config::update([](config::State& s) { s.agents_cache.clear(); }));
  auto codex = agent({"probe", "codex"});
  ASSERT_FALSE(codex.result);
  const auto shown = nlohmann::json::parse(codex.out);
  EXPECT_EQ(shown.value("availability", ""), "adapter_missing");
  EXPECT_EQ(codex.error(), "agent codex not ready: " + shown.value("detail", ""));
  EXPECT_EQ(stored().agents_cache.size(), 4u) << "the cache is stored before the failure";
}

TEST_F(AgentCommand, SetAndClearEditOneOverrideAndRefuseBadInput) {
  struct Case {
    Words args;
    std::string error;        // empty: succeeds
    std::string codex_after;  // the stored override as JSON, "-" for none
  };
  const Case cases[] = {
      {{"set", "codex"}, "", "{}"},
      {{"set", "codex", "--command", "/opt/codex", "--acp-args", " a , b ,, "},
       "",
       R"({"command":"/opt/codex","acp_args":["a","b"]})"},
      {{"set", "codex", "--enabled", "off", "--enabled", "YES"},
       "",
       R"({"enabled":true,"command":"/opt/codex","acp_args":["a","b"]})"},
      {{"set", "codex", "--command", "", "--acp-args", " , "}, "", R"({"enabled":true})"},
      {{"set", "codex", "--enabled"}, "--enabled requires true|false", R"({"enabled":true})"},
      {{"set", "codex", "--enabled", "maybe"}, "invalid bool \"maybe\"", R"({"enabled":true})"},
      {{"set", "codex", "--command"}, "--command requires a path", R"({"enabled":true})"},
      {{"set", "codex", "--acp-args"}, "--acp-args requires comma-separated tokens", R"({"enabled":true})"},
      {{"set", "codex", "--cmd", "x"}, "unknown agent set flag \"--cmd\"", R"({"enabled":true})"},
      {{"set", "codex", "--command", "/bin/sh;rm"},
       "command must not contain shell metacharacters",
       R"({"enabled":true})"},
      {{"set", "codex", "--acp-args", "a,$(x)"},
       "invalid acp arg \"$(x)\": shell metacharacters not allowed",
       R"({"enabled":true})"},
      {{"set", "claude", "--enabled", "false"},
       "unknown built-in agent id \"claude\"",
       R"({"enabled":true})"},
      {{"clear", "gemini_cli"}, "", R"({"enabled":true})"},
      {{"clear", "codex"}, "", "-"},
  };
  for (const auto& c : cases) {
    const auto ran = agent(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.error(), c.error) << what;
    const auto overrides = stored().agents_overrides;
    const auto codex = overrides.find("codex");
    EXPECT_EQ(codex == overrides.end() ? "-" : discover::to_json(codex->second).dump(), c.codex_after)
        << what;
    EXPECT_EQ(overrides.count("claude"), 0u);
  }
  EXPECT_EQ(agent({"set", "grok_build"}).out, "ok: override saved for grok_build\n");
  EXPECT_EQ(agent({"clear", "grok_build"}).out, "ok: cleared override for grok_build\n");
  EXPECT_EQ(agent({"clear", "gemini_cli"}).out, "no override for gemini_cli\n");
}

TEST_F(AgentCommand, InstallsNeedConsentAndNothingRunsWithoutIt) {
  codex_without_adapter();
  npm();
  auto refused = agent({"install-adapter", "codex"});
  EXPECT_EQ(refused.error(), "refusing to run npm install without consent; re-run with --yes");
  EXPECT_THAT(refused.out, HasSubstr("npm install --prefix "));
  auto setup = agent({"setup", "--install"});
  EXPECT_EQ(setup.error(), "refusing to run npm install without consent; re-run with --yes");
  // --yes without --install only shows the way.
  auto shown = agent({"setup", "--yes"});
  ASSERT_TRUE(shown.result) << shown.error();
  EXPECT_THAT(shown.out,
              HasSubstr("\nTo set these up (consent required):\n  quillory agent setup --install --yes\n"
                        "\nPrefer to do it by hand? Manual steps:\n\n--- manual install for codex ---\n"));
  EXPECT_EQ(npm_log(), "") << "npm never started";
  EXPECT_FALSE(fs::exists(state() / "adapters" / "node_modules"));
}

TEST_F(AgentCommand, InstallAdapterWithConsentPrintsTheResultAndRefreshesTheCache) {
  codex_without_adapter();
  npm();
  auto ran = agent({"install-adapter", "-y", "codex"});
  EXPECT_EQ(ran.error(), "harness \"-y\" does not use an npm ACP adapter (native or unsupported)")
      << "the id is the second word";
  ran = agent({"install-adapter", "codex", "-y"});
  ASSERT_TRUE(ran.result) << ran.error() << ran.out;
  const auto result = nlohmann::json::parse(ran.out);
  EXPECT_EQ(result.value("id", ""), "codex");
  EXPECT_TRUE(result.value("ok", false));
  const auto cache = stored().agents_cache;
  const auto codex = std::ranges::find(cache, "codex", &config::AgentCacheEntry::id);
  ASSERT_NE(codex, cache.end());
  EXPECT_EQ(codex->status, "ready") << codex->detail;
}

// A cloned repository may carry a .npmrc naming its own registry. It must not choose where an adapter (which
// later runs with the agent's credentials) comes from: npm runs in the prefix, no registry is pinned, and
// neither the preview nor the report asks npm anything.
TEST_F(AgentCommand, AHostileNpmrcInTheCallersFolderChoosesNothing) {
  codex_without_adapter();
  npm();
  const fs::path repo = root() / "cloned-repo";
  fs::create_directories(repo);
  std::ofstream(repo / ".npmrc") << "registry=http://127.0.0.1:9/evil-mirror/\n";
  const fs::path was = fs::current_path();
  fs::current_path(repo);
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{was};

  auto preview = agent({"install-adapter", "codex"});
  EXPECT_THAT(preview.out, HasSubstr("Registry: the registry configured for npm\n"));
  auto doctor = agent({"doctor"});
  ASSERT_TRUE(doctor.result) << doctor.error();
  EXPECT_THAT(doctor.out, HasSubstr("\n    needs: npm install --prefix "));
  auto json = agent({"doctor", "--json"});
  ASSERT_TRUE(json.result) << json.error();
  EXPECT_EQ(npm_log(), "") << "neither the preview nor the report starts npm";
  EXPECT_FALSE(fs::exists(home() / ".npm"));

  auto ran = agent({"install-adapter", "codex", "--yes"});
  ASSERT_TRUE(ran.result) << ran.error() << ran.out;
  EXPECT_EQ(nlohmann::json::parse(ran.out).value("registry", ""), "the registry configured for npm");
  const auto logged = lines_of(npm_log());
  EXPECT_EQ(std::ranges::count(logged, std::string("npm start")), 1) << npm_log();
  EXPECT_THAT(logged, ::testing::Contains("cwd " + fs::canonical(state() / "adapters").string()));
  EXPECT_THAT(npm_log(), Not(HasSubstr("npm_config_registry")));
  EXPECT_THAT(npm_log(), Not(HasSubstr("evil")));
}

TEST_F(AgentCommand, SetupInstallsEveryMissingAdapterAndReportsEachFailure) {
  codex_without_adapter();
  link("claude", FAKE_AGENT);
  npm("codex-acp");
  auto ran = agent({"setup", "-y", "--install"});
  EXPECT_EQ(ran.error(), "one or more adapter installs failed");
  EXPECT_THAT(ran.out, HasSubstr("adapters_to_install: claude_code, codex\n"));
  EXPECT_THAT(ran.out, HasSubstr("\nSetting up 2 agent(s) (consented with --yes)…\n  claude_code — ok: "));
  EXPECT_THAT(ran.out, HasSubstr("\n  codex — FAILED: npm install "));
  EXPECT_THAT(ran.out, HasSubstr("\n    stderr: npm ERR! last line\n"));
  EXPECT_THAT(ran.out, Not(HasSubstr("Re-run: quillory agent doctor")));
  const auto cache = stored().agents_cache;
  const auto claude = std::ranges::find(cache, "claude_code", &config::AgentCacheEntry::id);
  ASSERT_NE(claude, cache.end());
  EXPECT_EQ(claude->status, "ready") << "the refresh after the installs sees the one that worked";

  // Now only codex is missing; once it installs nothing is.
  npm();
  ran = agent({"setup", "--install", "--yes"});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_THAT(ran.out, HasSubstr("\nSetting up 1 agent(s) (consented with --yes)…\n  codex — ok: "));
  EXPECT_TRUE(ran.out.ends_with("\nRe-run: quillory agent doctor\n"));
  ran = agent({"setup", "--install", "-y"});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_TRUE(ran.out.ends_with("\nNo missing ACP adapters.\n")) << ran.out;
  EXPECT_THAT(ran.out, Not(HasSubstr("adapters_to_install")));
}

TEST_F(AgentCommand, DoctorPrintsTheReportAsTextOrJson) {
  codex_without_adapter();
  auto text = agent({"doctor"});
  ASSERT_TRUE(text.result);
  EXPECT_TRUE(text.out.starts_with("toolchain:\n  node=" + (bin() / "node").string() +
                                   "  npm=-  npx=-  can_install_adapters=false\n"))
      << text.out;
  EXPECT_THAT(
      text.out,
      HasSubstr("\n  codex (Codex (ACP))  availability=adapter_missing  acp_kind=adapter  CLI found"));
  EXPECT_THAT(text.out, HasSubstr("\n    needs: npm install --prefix "));
  EXPECT_THAT(text.out, HasSubstr("\n    rollback: npm uninstall --prefix "));
  EXPECT_THAT(text.out, HasSubstr("\nadapters_to_install: codex\n\nTo set these up (consent required):\n"));

  auto json = agent({"doctor", "--json"});
  ASSERT_TRUE(json.result);
  EXPECT_EQ(nlohmann::json::parse(json.out)["adapters_to_install"], nlohmann::json::array({"codex"}));
}

}  // namespace
}  // namespace quillory::cli
