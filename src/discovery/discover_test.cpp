#include "discovery/discover.h"

#include <gtest/gtest.h>

namespace quillory::discover {
namespace {

using adapter_install::AcpKind;
using adapter_install::Availability;

TEST(BuiltInSpecs, FourRowsInPreferenceOrder) {
  std::vector<std::string_view> ids, labels;
  for (const auto& spec : BUILT_IN_SPECS) {
    ids.push_back(spec.id);
    labels.push_back(spec.label);
    EXPECT_TRUE(spec.supports_session_mcp);
    EXPECT_EQ(built_in_spec(spec.id), &spec);
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"grok_build", "claude_code", "codex", "gemini_cli"}));
  EXPECT_EQ(labels, (std::vector<std::string_view>{"Grok Build", "Claude Code (ACP)", "Codex (ACP)",
                                                   "Gemini CLI (ACP)"}));
  EXPECT_EQ(built_in_spec("Codex"), nullptr);

  const auto& [grok, claude, codex, gemini] = BUILT_IN_SPECS;
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(Names(grok.executables.begin(), grok.executables.end()),
            (Names{"grok", "grok-build", "grok-acp"}));
  EXPECT_EQ(Names(claude.executables.begin(), claude.executables.end()),
            (Names{"claude-agent-acp", "claude-code-acp"}));
  EXPECT_EQ(Names(codex.executables.begin(), codex.executables.end()), (Names{"codex-acp"}));
  EXPECT_EQ(Names(gemini.executables.begin(), gemini.executables.end()), (Names{"gemini"}));
  EXPECT_EQ(grok.underlying_cli, std::nullopt);
  EXPECT_EQ(claude.underlying_cli, "claude");
  EXPECT_EQ(codex.underlying_cli, "codex");
  EXPECT_EQ(gemini.underlying_cli, std::nullopt);
  EXPECT_EQ(Names(grok.mac_apps.begin(), grok.mac_apps.end()),
            (Names{"/Applications/Grok.app", "/Applications/Grok Build.app"}));
  EXPECT_TRUE(gemini.mac_apps.empty());
  EXPECT_EQ(Names(gemini.windows_dirs.begin(), gemini.windows_dirs.end()),
            (Names{"Gemini CLI", "gemini-cli"}));
  EXPECT_EQ(Names(grok.home_dirs.begin(), grok.home_dirs.end()), (Names{".local/bin", ".grok"}));

  // The notes are shown to the user as they are.
  EXPECT_EQ(grok.model_note.size(), 197u);
  EXPECT_EQ(claude.model_note.size(), 125u);
  EXPECT_EQ(codex.model_note.size(), 129u);
  EXPECT_EQ(gemini.model_note, "gemini CLI not installed here; nothing verifiable");
}

TEST(AgentLabel, CutsTheLabelBeforeTheFirstParenthesis) {
  struct Case {
    std::string_view id, want;
  };
  for (auto [id, want] : {
           Case{"grok_build", "Grok Build"},
           Case{"claude_code", "Claude Code"},
           Case{"codex", "Codex"},
           Case{"gemini_cli", "Gemini CLI"},
           Case{"  my agent (x) (y) ", "my agent"},
           Case{" spaced ", "spaced"},
           Case{"Codex", "Codex"},
           Case{"a(b)", "a(b)"},  // only " (" cuts
           Case{"", ""},
       })
    EXPECT_EQ(agent_label(id), want) << id;
}

TEST(AgentJson, EmptyOptionalFieldsAreLeftOut) {
  Agent bare{.id = "codex", .name = "Codex (ACP)"};
  EXPECT_EQ(
      to_json(bare).dump(),
      R"j({"id":"codex","name":"Codex (ACP)","command":"","ready":false,"status":"not_ready","enabled":true,)j"
      R"j("supports_session_mcp":true,"acp_kind":"native","availability":"not_installed"})j");

  Agent full{.id = "codex",
             .name = "Codex (ACP)",
             .command = "codex-acp",
             .path = "/p/codex-acp",
             .ready = true,
             .status = Status::ready,
             .detail = "ACP reachable",
             .source = "built_in",
             .acp_argv = {"/p/codex-acp"},
             .enabled = true,
             .supports_session_mcp = false,
             .acp_kind = AcpKind::adapter,
             .availability = Availability::available,
             .underlying_cli_path = "/usr/bin/codex",
             .adapter_npm_package = "@agentclientprotocol/codex-acp"};
  EXPECT_EQ(
      to_json(full).dump(),
      R"j({"id":"codex","name":"Codex (ACP)","command":"codex-acp","path":"/p/codex-acp","ready":true,)j"
      R"j("status":"ready","detail":"ACP reachable","source":"built_in","acp_argv":["/p/codex-acp"],)j"
      R"j("enabled":true,"supports_session_mcp":false,"acp_kind":"adapter","availability":"available",)j"
      R"j("underlying_cli_path":"/usr/bin/codex","adapter_npm_package":"@agentclientprotocol/codex-acp"})j");
  EXPECT_EQ(to_json(std::vector<Agent>{}).dump(), "[]");
  EXPECT_EQ(to_json(std::vector<Agent>{bare, full}).size(), 2u);
}

TEST(SummaryLine, OneIdAndStatusPerAgent) {
  std::vector<Agent> agents;
  EXPECT_EQ(summary_line(agents), "");
  for (const auto& spec : BUILT_IN_SPECS) agents.push_back({.id = std::string(spec.id)});
  agents[0].status = Status::ready;
  agents.push_back({.id = "mine", .status = Status::busy});
  agents.push_back({.id = "other", .status = Status::partial});
  EXPECT_EQ(
      summary_line(agents),
      "grok_build=ready claude_code=not_ready codex=not_ready gemini_cli=not_ready mine=busy other=partial");
}

}  // namespace
}  // namespace quillory::discover
