// The harness scan command (flags, consent, cache, text and JSON) and the doctor report's text form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/datetime.h"
#include "cli/cli_agent.h"
#include "cli/cli_agent_test_support.h"
#include "discovery/harness_scan.h"

namespace quillory::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::Ran;
using testing_support::Words;

class AgentScan : public testing_support::AgentMachine {
 protected:
  Ran scan(const Words& args) {
    return capture([&] { return cmd_agent_scan(args); });
  }
};

TEST_F(AgentScan, ReadsItsFlagsAndAsksForConsentBeforeReadingAnything) {
  const std::string usage =
      "usage: quillory agent scan <grok_build|claude_code|codex|gemini_cli> [--cached] [--json] --yes";
  struct Case {
    Words args;
    std::string error;
  };
  const Case cases[] = {
      {{}, usage},
      {{"--yes"}, usage},
      {{"", "-y", "--json"}, usage},
      {{"--harness"}, usage},
      {{"codex", "grok_build"}, "unknown agent scan flag \"grok_build\""},
      {{"--harness", "codex", "grok_build", "--yes"}, "unknown agent scan flag \"grok_build\""},
      {{"codex", "--all"}, "unknown agent scan flag \"--all\""},
      {{"codex"},
       "consent required: `quillory agent scan codex --yes` reads codex's local config and session history "
       "(never credentials) to suggest workspaces and MCP servers"},
      {{"codex", "--cached"}, "no cached scan for \"codex\"; run without --cached"},
      {{"nope", "--yes"}, "unknown harness \"nope\""},
  };
  for (const auto& c : cases) {
    const auto ran = scan(c.args);
    EXPECT_EQ(ran.error(), c.error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_FALSE(fs::exists(state() / "harness_scan_cache.json"));
}

TEST_F(AgentScan, PrintsACachedScanAsTextOrJsonWithoutConsent) {
  harness_scan::ScanResult r;
  r.harness_id = "codex";
  r.sessions_scanned = 3;
  r.scanned_at = *datetime::parse_rfc3339("2026-03-01T10:00:00Z");
  r.workspaces = {{"/work/app", "session", 2, datetime::parse_rfc3339("2026-02-28T09:30:00Z"), "main", true},
                  {"/work/gone", "config", 0, std::nullopt, "", false}};
  r.mcp = {{"docs", "config", "/home/u/.codex/config.toml", 4, std::nullopt},
           {"web", "session", "", 1, std::nullopt}};
  r.tools = {{"bash", 3}, {"apply_patch", 1}};
  ASSERT_TRUE(harness_scan::cache_put(r));

  auto text = scan({"--cached", "--harness", "codex"});
  ASSERT_TRUE(text.result) << text.error();
  EXPECT_EQ(text.out,
            "codex — scanned 3 session(s) at 2026-03-01T10:00:00Z\n"
            "workspaces:\n"
            "  /work/app  sessions=2  source=session  last_seen=2026-02-28T09:30:00Z\n"
            "  /work/gone  sessions=0  source=config  last_seen=-  (missing)\n"
            "mcp:\n"
            "  docs  source=config  calls=4  from=/home/u/.codex/config.toml\n"
            "  web  source=session  calls=1\n"
            "tools: bash×3, apply_patch×1\n");

  r.note = "history unreadable";
  r.default_model = "gpt-5";
  r.default_effort = "high";
  r.models = {{"gpt-5", "GPT-5", {}, ""}, {"o3", "", {}, ""}};
  r.workspaces.clear();
  r.mcp.clear();
  r.tools.clear();
  ASSERT_TRUE(harness_scan::cache_put(r));
  text = scan({"codex", "--cached"});
  EXPECT_EQ(text.out,
            "codex — scanned 3 session(s) at 2026-03-01T10:00:00Z\n"
            "note: history unreadable\n"
            "default model: gpt-5 (high)\n"
            "models: gpt-5, o3\n"
            "workspaces:\n"
            "mcp:\n");

  auto json = scan({"codex", "--cached", "--json"});
  ASSERT_TRUE(json.result);
  EXPECT_EQ(json.out, harness_scan::to_json(r).dump(2) + "\n");
}

TEST_F(AgentScan, AScanWithConsentReplacesTheCachedOne) {
  auto ran = scan({"codex", "--yes", "--json"});
  ASSERT_TRUE(ran.result) << ran.error();
  const auto shown = nlohmann::json::parse(ran.out);
  EXPECT_EQ(shown.value("harness_id", ""), "codex");
  const auto cached = harness_scan::cache_get("codex");
  ASSERT_TRUE(cached);
  EXPECT_EQ(harness_scan::to_json(*cached).dump(2) + "\n", ran.out);
}

TEST_F(AgentScan, DoctorReportMarksWhatIsMissing) {
  adapter_install::OnboardReport report;
  report.toolchain.npm = "/usr/bin/npm";
  report.toolchain.can_install_adapters = true;
  adapter_install::OnboardItem grok;
  grok.id = "grok_build";
  grok.name = "Grok Build";
  grok.availability = adapter_install::Availability::cli_missing;
  grok.detail = "not found";
  grok.next_step = "Install Grok.";
  grok.actions = {
      {"docs_cli:grok_build", adapter_install::ActionKind::open_cli_docs, "Install Grok…", "grok_build"}};
  report.items = {grok};
  script(bin() / "node", "echo v22.1.0");
  script(bin() / "npm", "exit 0");

  auto ran = capture([&] {
    print_doctor_report(report);
    return Result{};
  });
  EXPECT_EQ(ran.out,
            "toolchain:\n"
            "  node=-  npm=/usr/bin/npm  npx=-  can_install_adapters=true\n"
            "agents:\n"
            "  grok_build (Grok Build)  availability=cli_missing  acp_kind=native  not found\n"
            "    next: Install Grok.\n"
            "    action: Install Grok… (docs_cli:grok_build)\n");

  // A missing adapter without a usable runtime: the install preview, and the runtime notes.
  fs::remove(bin() / "node");
  adapter_install::OnboardItem codex;
  codex.id = "codex";
  codex.name = "Codex (ACP)";
  codex.acp_kind = adapter_install::AcpKind::adapter;
  codex.availability = adapter_install::Availability::runtime_missing;
  codex.underlying_cli_path = "/bin/codex";
  codex.needs_adapter_install = true;
  codex.npm_package = "@agentclientprotocol/codex-acp";
  report.items = {codex};
  report.adapters_to_install = {"codex"};
  ran = capture([&] {
    print_doctor_report(report);
    return Result{};
  });
  EXPECT_THAT(ran.out,
              HasSubstr("\n  tip: no usable runtime — `quillory agent setup --install --yes` installs a "
                        "pinned one (Node 24.18.1); a system install from https://nodejs.org/ is "
                        "optional\n"));
  EXPECT_THAT(ran.out, HasSubstr("\n    underlying_cli: /bin/codex\n    needs: npm install --prefix "));
  EXPECT_THAT(ran.out, HasSubstr("\n    rollback: npm uninstall --prefix "));
  EXPECT_TRUE(
      ran.out.ends_with("adapters_to_install: codex\n\nTo set these up (consent required):\n"
                        "  quillory agent setup --install --yes\n"
                        "  (installs a pinned runtime first; nothing outside Quillory's folder changes)\n"))
      << ran.out;
}

}  // namespace
}  // namespace quillory::cli
