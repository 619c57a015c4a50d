/*
 * Checks launch commands, model flags, harness lookups and trust answers with tables of cases,
 * each row pairing an input with its exact expected result. The first three tests need only
 * literals and the built-in specs. The SpawnPlans tests run on FakeMachine, because their results
 * depend on files such as a codex script in bin() or an adapter under state().
 */
#include <gtest/gtest.h>

#include "discovery/discover.h"
#include "discovery/discovery_test_support.h"

namespace quillory::discover {
namespace {

using agent_profiles::ModelChoice;
using testing_support::FakeMachine;

// The last path component must match exactly, including case, so "Grok" and "grok-build" get no
// extra arguments. A trailing slash is ignored for the match but kept in argv, as the
// "/opt/x/grok/" row shows.
TEST(AcpGrok, OnlyTheGrokProgramGetsItsAcpMode) {
  struct Case {
    std::string_view program;
    Argv want;
  };
  for (const auto& [program, want] : {
           Case{"/usr/local/bin/grok", {"/usr/local/bin/grok", "agent", "--no-leader", "stdio"}},
           Case{"grok", {"grok", "agent", "--no-leader", "stdio"}},
           Case{"/opt/x/grok.exe", {"/opt/x/grok.exe", "agent", "--no-leader", "stdio"}},
           Case{"/opt/x/grok/", {"/opt/x/grok/", "agent", "--no-leader", "stdio"}},
           Case{"/opt/x/grok-build", {"/opt/x/grok-build"}},
           Case{"/opt/x/grok-acp", {"/opt/x/grok-acp"}},
           Case{"/opt/x/Grok", {"/opt/x/Grok"}},
           Case{"/opt/grok/..", {"/opt/grok/.."}},
           Case{"", {""}},
       })
    EXPECT_EQ(acp_grok(program), want) << program;
  EXPECT_EQ(acp_codex("/p/codex-acp"), (Argv{"/p/codex-acp"}));
  EXPECT_EQ(acp_gemini("gemini"), (Argv{"gemini", "--acp"}));
}

// Trimming touches only the ends: " m1 " becomes "m1", while "my model" stays one argument. A
// blank value, such as "\t" for the effort, drops its flag too, so no flag is left without a
// value.
TEST(ModelGrok, FlagsGoBeforeTheFirstStdio) {
  const Argv grok{"grok", "agent", "--no-leader", "stdio"};
  struct Case {
    std::string what;
    Argv base;
    ModelChoice choice;
    Argv want;
  };
  const Case cases[] = {
      {"both",
       grok,
       {" m1 ", "high"},
       {"grok", "agent", "--no-leader", "--model", "m1", "--reasoning-effort", "high", "stdio"}},
      {"effort only",
       grok,
       {"", " low "},
       {"grok", "agent", "--no-leader", "--reasoning-effort", "low", "stdio"}},
      {"model only", grok, {"m", "\t"}, {"grok", "agent", "--no-leader", "--model", "m", "stdio"}},
      {"nothing chosen", grok, {" ", ""}, grok},
      {"no stdio", {"/x/grok", "--flag"}, {"m", ""}, {"/x/grok", "--flag", "--model", "m"}},
      {"two stdio", {"g", "stdio", "stdio"}, {"m", ""}, {"g", "--model", "m", "stdio", "stdio"}},
      {"model with spaces inside",
       grok,
       {"my model", ""},
       {"grok", "agent", "--no-leader", "--model", "my model", "stdio"}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_grok(c.base, c.choice), c.want) << c.what;
  EXPECT_EQ(no_model_args(grok, {"m", "e"}), grok);
  EXPECT_TRUE(no_model_env({"m", "e"}).empty());
}

TEST(ModelSupport, FollowsTheTableAndUnknownIdsAreUnsupported) {
  struct Case {
    std::string_view id;
    ModelSupport support;
    ModelMechanism mechanism;
    adapter_install::AcpKind kind;
  };
  using enum ModelSupport;
  using enum ModelMechanism;
  using adapter_install::AcpKind;
  // "Codex" is here because ids are case-sensitive: it gets the same answers as the unknown "x".
  // Unknown ids count as native, not as adapters.
  for (auto [id, support, mechanism, kind] : {
           Case{"grok_build", verified, spawn_args, AcpKind::native},
           Case{"claude_code", verified, config_option, AcpKind::adapter},
           Case{"codex", verified, config_option, AcpKind::adapter},
           Case{"gemini_cli", unsupported, none, AcpKind::native},
           Case{"x", unsupported, none, AcpKind::native},
           Case{"Codex", unsupported, none, AcpKind::native},
       }) {
    EXPECT_EQ(model_support(id).support, support) << id;
    EXPECT_EQ(model_mechanism(id), mechanism) << id;
    EXPECT_EQ(acp_kind_for_harness(id), kind) << id;
  }
  EXPECT_EQ(model_support("x").note, "unknown harness");
  EXPECT_EQ(model_support("codex").note, built_in_spec("codex")->model_note);
  EXPECT_EQ(name(verified), "verified");
  EXPECT_EQ(name(unverified), "unverified");
  EXPECT_EQ(name(config_option), "config_option");
  EXPECT_EQ(name(spawn_args), "spawn_args");

  EXPECT_TRUE(is_worker_supported("codex"));
  EXPECT_TRUE(is_worker_supported("gemini_cli"));
  EXPECT_FALSE(is_worker_supported("Codex"));
  EXPECT_FALSE(is_worker_supported("my_agent"));
}

class SpawnPlans : public FakeMachine {};

TEST_F(SpawnPlans, ModelReachesOnlyHarnessesThatTakeItOnTheCommandLine) {
  // The script must exist before the plans are built, since the codex rows expect its path in
  // CODEX_PATH.
  auto codex = script(bin() / "codex", "true");
  const Argv grok{"grok", "agent", "--no-leader", "stdio"};
  const adapter_install::EnvPair codex_env{"CODEX_PATH", codex.string()};
  struct Case {
    std::string id;
    Argv base;
    ModelChoice choice;
    SpawnPlan want;
  };
  // Being verified is not enough to change argv: codex and claude_code take their model through
  // config_option, so their commands stay as given. The gemini_cli row stops at the unsupported
  // check, and my_agent has no spec, so the "stdio" in its argv attracts no flags.
  const Case cases[] = {
      {"grok_build",
       grok,
       {" m1 ", "high"},
       {{"grok", "agent", "--no-leader", "--model", "m1", "--reasoning-effort", "high", "stdio"}, {}}},
      {"grok_build", grok, {" ", "\n"}, {grok, {}}},
      {"codex", {"/p/codex-acp"}, {"gpt", "high"}, {{"/p/codex-acp"}, {codex_env}}},
      {"codex", {"/p/codex-acp"}, {}, {{"/p/codex-acp"}, {codex_env}}},
      {"claude_code", {"/p/claude-agent-acp"}, {"opus", ""}, {{"/p/claude-agent-acp"}, {}}},
      {"gemini_cli", {"gemini", "--acp"}, {"pro", ""}, {{"gemini", "--acp"}, {}}},
      {"my_agent", {"/opt/agent", "stdio"}, {"m", "e"}, {{"/opt/agent", "stdio"}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(acp_spawn_plan(c.id, c.base, c.choice), c.want) << c.id;
}

TEST_F(SpawnPlans, AdapterMustStartFromThePrivatePrefixToBeTrusted) {
  auto installed = file(state() / "adapters" / "node_modules" / ".bin" / "claude-agent-acp");
  struct Case {
    std::string id;
    Argv argv;
    std::optional<bool> want;  // none: refused
  };
  // The path with ".." is refused although it normalises to a place inside the adapters directory.
  // An empty argv is refused for claude_code but accepted for gemini_cli, which is native.
  for (const auto& [id, argv, want] : {
           Case{"claude_code", {"/usr/bin/claude-agent-acp"}, std::nullopt},
           Case{"claude_code", {}, std::nullopt},
           Case{"codex", {"codex-acp"}, std::nullopt},
           Case{"claude_code", {installed.string(), "--x"}, false},
           Case{"codex", {(state() / "adapters" / ".." / "adapters" / "x").string()}, std::nullopt},
           Case{"grok_build", {"/anywhere/grok"}, true},
           Case{"gemini_cli", {}, true},
           Case{"my_agent", {"/opt/agent"}, true},
       }) {
    auto got = task_mcp_trust_for_command(id, argv);
    if (want) {
      // ASSERT leaves the test on an unexpected refusal, so the next line does not read a value
      // out of an error result.
      ASSERT_TRUE(got) << id;
      EXPECT_EQ(*got, *want) << id;
    } else {
      ASSERT_FALSE(got) << id;
      EXPECT_EQ(got.error().text, "adapter executable is not under the app-private prefix");
    }
  }
}

}  // namespace
}  // namespace quillory::discover
