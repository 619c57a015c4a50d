/*
 * Checks the doctor's actions, hints, manual text and report. The plain tests feed hand-made
 * agents and fixed toolchains straight into actions_for_agent and next_step_hint, so their results
 * do not depend on what is installed. The Doctor tests use the FakeMachine fixture: they place
 * scripts in its bin() directory, run real discovery over it and compare paths with its
 * directories. Many expectations are exact texts or positions, so a changed label, line or order
 * has to be changed here as well.
 */
#include "discovery/adapter_install_doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/test_support.h"
#include "discovery/discovery_test_support.h"

namespace quillory::adapter_install {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::FakeMachine;

// Reduces actions to their ids, so that one comparison covers which actions there are and in what
// order.
std::vector<std::string> ids(const std::vector<AgentAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.id);
  return out;
}

// Sets only what the availability switches look at. The tests rely on a default Agent being
// enabled and not ready; otherwise the filter in actions_for_agent would empty every list.
discover::Agent agent(std::string id, Availability availability, AcpKind kind = AcpKind::adapter) {
  discover::Agent a;
  a.id = std::move(id);
  a.availability = availability;
  a.acp_kind = kind;
  return a;
}

const ToolchainStatus NO_NPM{};
// Actions and hints read only can_install_adapters; the npm path is never run or looked up.
const ToolchainStatus WITH_NPM{.npm = "/usr/bin/npm", .npx = {}, .node = {}, .can_install_adapters = true};

TEST(Actions, FollowAvailabilityAndTheToolchain) {
  struct Case {
    discover::Agent agent;
    // Refers to one of the two constants above, which outlive the loop.
    const ToolchainStatus& toolchain;
    std::vector<std::string> want;
  };
  // These three variants start from adapter_missing, which would give actions by itself, so an
  // empty result shows that the ready flag, the ready status or the disabled flag alone is enough
  // to suppress them.
  auto ready = agent("codex", Availability::adapter_missing);
  ready.ready = true;
  auto status_ready = agent("codex", Availability::adapter_missing);
  status_ready.status = discover::Status::ready;
  auto off = agent("codex", Availability::adapter_missing);
  off.enabled = false;
  // The empty expectations have different causes: gemini_cli has no adapter package, available and
  // disabled have no actions of their own, and "mine" is not a built-in id.
  for (const auto& c : {
           Case{agent("claude_code", Availability::adapter_missing),
                NO_NPM,
                {"open:nodejs", "manual:claude_code", "docs_adapter:claude_code"}},
           Case{agent("claude_code", Availability::adapter_missing),
                WITH_NPM,
                {"install:claude_code", "docs_adapter:claude_code"}},
           Case{agent("codex", Availability::runtime_missing), NO_NPM, {"install_runtime:codex"}},
           Case{agent("grok_build", Availability::not_installed, AcpKind::native),
                WITH_NPM,
                {"docs_cli:grok_build"}},
           Case{agent("codex", Availability::not_installed), NO_NPM, {"docs_cli:codex", "open:nodejs"}},
           Case{agent("codex", Availability::partial), WITH_NPM, {"docs_cli:codex", "install:codex"}},
           Case{agent("gemini_cli", Availability::cli_missing), NO_NPM, {"docs_cli:gemini_cli"}},
           Case{agent("gemini_cli", Availability::adapter_missing), NO_NPM, {}},
           Case{agent("codex", Availability::available), NO_NPM, {}},
           Case{agent("codex", Availability::disabled), NO_NPM, {}},
           Case{ready, NO_NPM, {}},
           Case{status_ready, NO_NPM, {}},
           Case{off, NO_NPM, {}},
           Case{agent("mine", Availability::not_installed, AcpKind::native), NO_NPM, {}},
       })
    EXPECT_EQ(ids(actions_for_agent(c.agent, c.toolchain)), c.want)
        << c.agent.id << " " << c.agent.availability.name();
}

TEST(Actions, CarryLabelsAddressesAndPackages) {
  auto install = actions_for_agent(agent("claude_code", Availability::adapter_missing), WITH_NPM);
  // Comparing the dumped text fixes the order of the keys too, and shows that an action without an
  // address has no "url" key.
  EXPECT_EQ(to_json(install[0]).dump(),
            R"({"id":"install:claude_code","kind":"install_adapter","label":"Install Claude ACP adapter…",)"
            R"("agent_id":"claude_code","npm_package":"@agentclientprotocol/claude-agent-acp"})");
  auto runtime = actions_for_agent(agent("codex", Availability::runtime_missing), NO_NPM);
  EXPECT_EQ(to_json(runtime[0]).dump(),
            R"({"id":"install_runtime:codex","kind":"install_runtime","label":"Set up Codex…",)"
            R"("agent_id":"codex","npm_package":"@agentclientprotocol/codex-acp"})");
  // Without npm the list is Node.js, manual steps, adapter docs; the indexes 0 to 2 below rely on
  // that order.
  auto manual = actions_for_agent(agent("codex", Availability::adapter_missing), NO_NPM);
  EXPECT_EQ(manual[0].kind, ActionKind::open_nodejs);
  EXPECT_EQ(manual[0].url, NODEJS_URL);
  EXPECT_EQ(manual[1].label, "Codex: show install instructions…");
  EXPECT_EQ(manual[1].url, adapter_package_for("codex")->docs_url);
  EXPECT_EQ(manual[2].label, "Codex adapter docs…");

  struct Case {
    discover::Agent agent;
    std::string label;
  };
  for (const auto& c : {
           Case{agent("grok_build", Availability::not_installed, AcpKind::native), "Install Grok…"},
           Case{agent("gemini_cli", Availability::cli_missing, AcpKind::native), "Install Gemini CLI…"},
           Case{agent("gemini_cli", Availability::acp_unreachable, AcpKind::native), "Gemini auth / docs…"},
       }) {
    auto actions = actions_for_agent(c.agent, NO_NPM);
    // Stops the test before actions[0] is read from an empty list.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].label, c.label);
    EXPECT_EQ(actions[0].kind, ActionKind::open_cli_docs);
    EXPECT_EQ(actions[0].url, *cli_docs_url(c.agent.id));
  }
}

// next_step_hint does not ask whether an id is built in, so the made-up id "mine", for which no
// docs page is known, reaches the fallback words.
TEST(Hints, NameTheNextStep) {
  auto ready = agent("codex", Availability::available);
  ready.ready = true;
  struct Case {
    discover::Agent agent;
    const ToolchainStatus& toolchain;
    std::string want;
  };
  // The case of a missing adapter without npm is not in this table, because its text contains the
  // adapter prefix and so needs the fixture's state directory.
  for (const auto& c : {
           Case{ready, NO_NPM, "Ready for ACP worker."},
           Case{agent("codex", Availability::available), NO_NPM,
                "ACP entrypoint found; re-run with probe if Ready is required."},
           Case{agent("codex", Availability::adapter_missing), WITH_NPM,
                "Install ACP adapter: quillory-desktop agent install-adapter codex --yes"},
           Case{
               agent("codex", Availability::runtime_missing), NO_NPM,
               "Install the runtime and connector in one step: quillory agent setup --install --yes (codex)"},
           Case{agent("mine", Availability::cli_missing), NO_NPM,
                "Install/authenticate the product CLI (adapter is present). Docs: product CLI docs"},
           Case{agent("mine", Availability::not_installed), NO_NPM,
                "Install product CLI + ACP adapter. CLI docs: " + std::string(NODEJS_URL)},
           Case{agent("mine", Availability::not_installed, AcpKind::native), NO_NPM,
                "Install CLI and ensure it is on PATH. Docs: install docs"},
           Case{agent("codex", Availability::disabled), NO_NPM, "Disabled by override."},
       })
    EXPECT_EQ(next_step_hint(c.agent, c.toolchain), c.want) << c.agent.availability.name();
}

class Doctor : public FakeMachine {};

// The hint has to give the full path below the fixture's state directory, which shows that the
// prefix is worked out and not a fixed text.
TEST_F(Doctor, WithoutNpmTheAdapterHintNamesTheRealPrefix) {
  EXPECT_EQ(next_step_hint(agent("codex", Availability::adapter_missing), NO_NPM),
            "Install Node.js (" + std::string(NODEJS_URL) + "), then install the pinned ACP adapter into " +
                (state() / "adapters").string() + " (see agent doctor)");
}

TEST_F(Doctor, ManualTextHasSeventeenLines) {
  EXPECT_FALSE(manual_install_instructions("grok_build"));
  auto text = manual_install_instructions("codex");
  ASSERT_TRUE(text);
  // Checked on the whole text because getline hides it: with a line break at the end the loop
  // below would still count 17 lines.
  EXPECT_FALSE(text->ends_with('\n'));
  std::vector<std::string> lines;
  std::stringstream s(*text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  // Has to be an ASSERT, as the checks below index up to lines[16].
  ASSERT_EQ(lines.size(), 17u) << *text;
  const std::string prefix = (state() / "adapters").string();
  EXPECT_EQ(lines[0], "Harness `codex` needs an ACP adapter (not the interactive CLI alone).");
  EXPECT_EQ(lines[2], "1. Ensure codex (Codex CLI) is installed and authenticated.");
  // Holds the pinned version and the npm flags in full, so raising the adapter's version means
  // changing this line too.
  EXPECT_EQ(lines[7], "npm install --prefix " + prefix +
                          " --ignore-scripts --omit=optional @agentclientprotocol/codex-acp@1.1.7");
  EXPECT_EQ(lines[9], "Rollback: npm uninstall --prefix " + prefix + " @agentclientprotocol/codex-acp");
  // The prefix passes through shell_quoted, yet is expected without quotes; this holds as long as
  // the fixture's path has no character that needs quoting.
  EXPECT_EQ(lines[12], "ls " + prefix + "/node_modules/.bin/codex-acp");
  EXPECT_EQ(lines[16], "Note: Installs the Codex ACP adapter (npm). Requires Codex CLI login.");
}

TEST_F(Doctor, AnEmptyMachineGivesFourItemsAndNoUserAgent) {
  discover::Options options;
  options.home = home();
  options.user_agents = {discover::UserAgentSpec{.id = "mine", .name = "Mine", .command = "mine"}};
  // The user's program really exists in bin(), so an empty `started` comes from the agent being
  // dropped, not from its command being absent.
  script(bin() / "mine", "exit 0");
  std::vector<discover::Argv> started;
  options.probe_acp = true;
  // Records each command instead of starting it and reports success. It captures `started` by
  // reference, which therefore has to live until the report is done.
  options.entry_probe = [&](const discover::Argv& argv) -> std::expected<void, std::string> {
    started.push_back(argv);
    return {};
  };
  auto report = doctor_report_with(options);
  auto json = to_json(report);
  // Tools that were not found appear as null and keep their keys.
  EXPECT_EQ(json["toolchain"].dump(), R"({"npm":null,"npx":null,"node":null,"can_install_adapters":false})");
  std::vector<std::string> item_ids;
  for (const auto& item : report.items) item_ids.push_back(item.id);
  // The order is the one in which discovery yields the agents; the report keeps it.
  EXPECT_THAT(item_ids, ElementsAre("grok_build", "claude_code", "codex", "gemini_cli"));
  EXPECT_TRUE(started.empty()) << "the user's agent must not be started";
  EXPECT_TRUE(json["adapters_to_install"].is_array());
  // `detail` is written even when empty, while a path that was not found has no key at all.
  for (const auto& item : json["items"]) {
    EXPECT_TRUE(item.contains("detail"));
    EXPECT_FALSE(item.contains("underlying_cli_path"));
  }
}

TEST_F(Doctor, BothAdaptersMissingWithoutNpmShareOneNodeAction) {
  // Node.js is there but npm is not. "open:nodejs" is still expected below, since the choice
  // depends on npm alone.
  node(bin(), "v22.1.0");
  script(bin() / "claude", "exit 0");
  script(bin() / "codex", "exit 0");
  discover::Options options;
  options.home = home();
  auto report = doctor_report_with(options);
  EXPECT_THAT(report.adapters_to_install, ElementsAre("claude_code", "codex"));
  // Both items bring this action, and the report keeps one of them.
  EXPECT_EQ(std::count_if(report.actions.begin(), report.actions.end(),
                          [](const AgentAction& a) { return a.id == "open:nodejs"; }),
            1);
  for (const auto& a : report.actions) {
    if (a.id == "open:nodejs") {
      // claude_code comes before codex in the report, so its copy is the one kept.
      EXPECT_EQ(a.agent_id, "claude_code");
    }
  }
  for (const auto& item : report.items) {
    if (item.id != "claude_code" && item.id != "codex") continue;
    // Merging affects only the report's list: each of the two items still begins with its own
    // Node.js action.
    EXPECT_EQ(item.actions.front().id, "open:nodejs") << item.id;
    EXPECT_TRUE(item.needs_adapter_install);
    EXPECT_EQ(item.manual_instructions, *manual_install_instructions(item.id));
    EXPECT_EQ(item.underlying_cli_path, (bin() / (item.id == "codex" ? "codex" : "claude")).string());
  }
  EXPECT_EQ(report.toolchain.node, (bin() / "node").string());
}

}  // namespace
}  // namespace quillory::adapter_install
