// The reachability check the agent commands hand to discovery, against the scripted agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "cli/cli.h"

namespace quillory::cli {
namespace {

TEST(AcpProbeBox, AnswersForAnAgentThatSpeaksAcpAndGivesUpOnOneThatDoesNot) {
  test_support::EnvOverrides env;
  env.unset("FAKE_AGENT_SCENARIO");
  EXPECT_TRUE(acp_probe_box({FAKE_AGENT}));

  // An agent that reads and never answers must not hold the probe (and the agent listing) up.
  env.set("FAKE_AGENT_SCENARIO", "never_answer");
  auto silent = acp_probe_box({FAKE_AGENT});
  ASSERT_FALSE(silent);
  EXPECT_FALSE(silent.error().empty());

  auto missing = acp_probe_box({"/nonexistent/agent"});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

TEST(DiscoverOptsWithPrefs, CarriesTheStoredOverridesAndTurnsAcpProbingOn) {
  config::State state;
  state.agents_overrides["codex"].command = "/opt/codex";
  const auto options = discover_opts_with_prefs(state);
  EXPECT_TRUE(options.probe_acp);
  ASSERT_TRUE(options.entry_probe);
  ASSERT_EQ(options.overrides.count("codex"), 1u);
  EXPECT_EQ(options.overrides.at("codex").command, std::optional<std::string>("/opt/codex"));
  EXPECT_FALSE(options.entry_probe({"/nonexistent/agent"}));
}

}  // namespace
}  // namespace quillory::cli
