/*
 * Checks what a consent sheet says before a fix runs, and the commands that serve the sheet, run
 * an action, recheck the agents and recover. Most tests build agents by hand, ask
 * consent_details_for about one action id and compare the answer with the install previews, so
 * paths and commands are taken from there and not spelled out again. The last two tests call the
 * ui_ functions with hooks that count their calls. The consent tests share a fixture that narrows
 * PATH to a single folder.
 */
#include "desktop/commands/commands_fixes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/platform_words.h"
#include "desktop/commands/commands_test_support.h"
#include "discovery/adapter_install_doctor.h"
#include "discovery/adapter_install_run.h"
#include "discovery/node_runtime.h"

namespace quillory::commands {
namespace {

using adapter_install::Availability;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// PATH holds bin_ alone, so npm is found through it only once with_npm has written one.
class ConsentDetailsTest : public commands_test::CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    // Replaces PATH instead of extending it, so that an npm installed on the machine is not picked
    // up from there.
    env_.set("PATH", bin_.string());
  }
  // An `npm` on PATH, so that connectors can be installed and their install offered.
  void with_npm() const {
    // The script only has to exist and exit with 0. The unnamed stream closes at the end of this
    // statement, so the file is complete before it gets its execute bit, which a newly written
    // file lacks.
    std::ofstream(bin_ / "npm") << "#!/bin/sh\nexit 0\n";
    ::chmod((bin_ / "npm").c_str(), 0755);
  }
  // Builds an agent in the given state without probing anything. The fields ready and status keep
  // their defaults, so a test about an installed agent must set them itself.
  static discover::Agent missing(std::string id, Availability availability) {
    discover::Agent a;
    a.id = std::move(id);
    a.name = discover::agent_label(a.id);
    a.availability = availability;
    // Two ids get the adapter kind and any other id the native one, so "grok_build" and
    // "gemini_cli" come out native.
    a.acp_kind = a.id == "codex" || a.id == "claude_code" ? adapter_install::AcpKind::adapter
                                                          : adapter_install::AcpKind::native;
    return a;
  }
  fs::path bin_;
};

TEST_F(ConsentDetailsTest, PagesAndManualStepsChangeNothing) {
  // One agent lacks its adapter and the other its CLI, so that all four ids below are on offer for
  // this pair.
  const std::vector<discover::Agent> agents = {missing("codex", Availability::adapter_missing),
                                               missing("gemini_cli", Availability::cli_missing)};
  for (std::string_view id : {"open:nodejs", "manual:codex", "docs_adapter:codex", "docs_cli:gemini_cli"}) {
    auto got = consent_details_for(id, agents);
    ASSERT_TRUE(got.has_value()) << id << ": " << got.error().text;
    EXPECT_FALSE(got->title.empty()) << id;
    EXPECT_EQ(got->what_runs, "Opens a page in your browser.") << id;
    // A sentence that names the Mac is compared after adapt_fixed. The one above names no platform
    // and is compared as it stands.
    EXPECT_EQ(got->what_changes, platform_words::adapt_fixed("Nothing on this Mac changes.")) << id;
    // Matched as a substring because the name in front differs from id to id. The full sentence is
    // checked once below, for Codex.
    EXPECT_THAT(got->why, HasSubstr(" needs this connector before Quillory can start it.")) << id;
    EXPECT_EQ(got->how_to_undo, "") << id;
  }
  auto manual = consent_details_for("manual:codex", agents);
  ASSERT_TRUE(manual.has_value());
  EXPECT_EQ(manual->why, "Codex needs this connector before Quillory can start it.");
  // The empty undo text stays in the reply.
  const auto reply = to_json(*manual);
  EXPECT_EQ(reply["how_to_undo"], "");
  // Collects the keys in the order they are written. The expected list is not alphabetical, so the
  // test pins the order as well as the set of keys.
  std::vector<std::string> keys;
  for (const auto& item : reply.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "what_runs", "what_changes", "why", "how_to_undo"}));
}

TEST_F(ConsentDetailsTest, AFixNoLongerOfferedIsNamedInTheError) {
  // All three readiness fields are set to agree, so the agent has nothing left to install.
  discover::Agent ready = missing("codex", Availability::available);
  ready.ready = true;
  ready.status = discover::Status::ready;
  // An agent that is ready and an agent that is not listed at all must give the same error.
  for (const auto& agents : {std::vector<discover::Agent>{ready}, std::vector<discover::Agent>{}}) {
    auto got = consent_details_for("install:codex", agents);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "action \"install:codex\" is no longer applicable");
  }
  // The id is echoed in escaped form: a quote and a line break come back as \" and \n, which keeps
  // the message on one line.
  auto odd = consent_details_for("x\"\n", {});
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().text, "action \"x\\\"\\n\" is no longer applicable");
}

TEST_F(ConsentDetailsTest, RuntimeSetupShowsTheDownloadAndTheConnectorWhenThereIsOne) {
  auto runtime = node_runtime::install_preview();
  ASSERT_TRUE(runtime.has_value()) << runtime.error().text;
  // The version is written out here and in the suffix check below, while the addresses come from
  // the preview. Moving to another Node version means changing both texts.
  const std::string download = "1. Download Node 24.18.1 from " + runtime->archive_url +
                               "\n   verified against " + runtime->checksums_url;
  EXPECT_TRUE(runtime->checksums_url.ends_with("/v24.18.1/SHASUMS256.txt")) << runtime->checksums_url;

  // A native harness has no connector: its preview fails, and only the runtime is described.
  auto alone = consent_details_for("install_runtime:grok_build",
                                   {missing("grok_build", Availability::runtime_missing)});
  ASSERT_TRUE(alone.has_value()) << alone.error().text;
  EXPECT_EQ(alone->what_runs, download);
  EXPECT_EQ(alone->what_changes,
            "Adds a private JavaScript runtime (~50MB) at " + runtime->install_dir + ".");
  EXPECT_EQ(alone->why, platform_words::adapt_fixed("Grok Build runs on a JavaScript runtime this Mac does "
                                                    "not have yet. Nothing outside Quillory's own "
                                                    "folder is touched."));
  EXPECT_EQ(alone->how_to_undo, runtime->rollback);
  // Compared once with the preview and once with the literal command, so a preview with a wrong
  // rollback fails as well.
  EXPECT_EQ(alone->how_to_undo, "rm -rf " + runtime->install_dir);

  // This preview succeeds although the test has not called with_npm. Only the offer of an install
  // needs npm.
  auto connector = adapter_install::install_preview("codex");
  ASSERT_TRUE(connector.has_value()) << connector.error().text;
  auto both = consent_details_for("install_runtime:codex", {missing("codex", Availability::runtime_missing)});
  ASSERT_TRUE(both.has_value()) << both.error().text;
  EXPECT_EQ(both->title, "Set up Codex…");
  // With a connector the steps are numbered through: the runtime is step 1 and the connector,
  // which comes after it, is step 2.
  EXPECT_EQ(both->what_runs, download + "\n2. " + connector->install_command);
  EXPECT_EQ(both->what_changes, "Adds a private JavaScript runtime (~50MB) at " + runtime->install_dir +
                                    ". Then installs " + connector->package_spec +
                                    " into Quillory's private connector folder at " + connector->prefix +
                                    ".");
  // The undo runs in the reverse order of the set-up, connector first and runtime last.
  EXPECT_EQ(both->how_to_undo, connector->uninstall_command + "\n" + runtime->rollback);
}

TEST_F(ConsentDetailsTest, ConnectorInstallShowsItsCommandsAndWhereItGoes) {
  // Must come before actions_for_agents, which offers the install only when npm can be found.
  with_npm();
  auto preview = adapter_install::install_preview("claude_code");
  ASSERT_TRUE(preview.has_value()) << preview.error().text;
  const std::vector<discover::Agent> agents = {missing("claude_code", Availability::adapter_missing)};
  const auto offered = adapter_install::actions_for_agents(agents);
  ASSERT_FALSE(offered.empty());
  // The position is checked because the title is compared with offered[0].label below.
  ASSERT_EQ(offered[0].id, "install:claude_code");
  auto got = consent_details_for("install:claude_code", agents);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->title, offered[0].label);
  EXPECT_EQ(got->what_runs, preview->install_command);
  EXPECT_EQ(got->what_changes, "Installs " + preview->package_spec +
                                   " into Quillory's private adapter directory at " + preview->prefix + ".");
  EXPECT_EQ(got->why, "Claude Code needs this connector before Quillory can start it.");
  EXPECT_EQ(got->how_to_undo, preview->uninstall_command);
  // The comparisons with the preview would also hold if both sides were empty. These two checks
  // rule that out.
  EXPECT_FALSE(got->what_runs.empty());
  EXPECT_FALSE(got->how_to_undo.empty());
}

TEST_F(ConsentDetailsTest, CommandsWorkOnAFreshProbe) {
  // Held by shared pointer so that copies of the hook add to the same count.
  auto probes = std::make_shared<int>(0);
  ipc::Hooks hooks = hooks_finding_nothing();
  // The capture copies the old hook before the assignment replaces it. Captured by reference, the
  // new hook would call itself without end.
  hooks.discover_options = [inner = hooks.discover_options, probes] {
    ++*probes;
    return inner();
  };

  auto sheet = ui_consent_details(hooks, "docs_cli:gemini_cli");
  ASSERT_TRUE(sheet.has_value()) << sheet.error().text;
  EXPECT_EQ(sheet->what_runs, "Opens a page in your browser.");
  EXPECT_EQ(sheet->why, "Gemini CLI needs this connector before Quillory can start it.");
  auto stale = ui_consent_details(hooks, "install:codex");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().text, "action \"install:codex\" is no longer applicable");
  // One probe for the sheet that was found and one for the stale id. An answer taken from an
  // earlier probe would leave the count at 1.
  EXPECT_EQ(*probes, 2);

  // Without consent nothing is probed, let alone installed.
  EXPECT_EQ(actions::to_json(ui_agent_action(hooks, "docs_cli:gemini_cli", false)).dump(),
            R"({"ok":false,"headline":"Nothing was changed","detail":"This action needs your confirmation )"
            R"(before it runs.","technical":"confirm flag not set"})");
  EXPECT_EQ(*probes, 2);

  EXPECT_TRUE(ui_check_agents(hooks).ok);
  const auto diagnostics = ui_diagnostics(hooks);
  // Stops the test before rows[0] is read from an empty list.
  ASSERT_FALSE(diagnostics.rows.empty());
  EXPECT_EQ(diagnostics.rows[0].label, "Quillory account");
  EXPECT_EQ(diagnostics.rows[0].value, "Not signed in");
}

TEST_F(ConsentDetailsTest, RecoveryRunsTheHookTheWordNames) {
  ipc::Hooks hooks = hooks_finding_nothing();
  auto started = std::make_shared<int>(0);
  // An empty HookResult counts as success, so the outcome below is ok.
  hooks.start_worker = [started]() -> ipc::HookResult {
    ++*started;
    return {};
  };
  const auto ran = ui_recovery(hooks, "start_worker");
  EXPECT_TRUE(ran.ok) << ran.technical;
  EXPECT_EQ(ran.headline, "Local agent is running");
  EXPECT_EQ(*started, 1);

  // A word that names no recovery is refused with the word in the technical text, and the counter
  // stays at 1 because no hook is run in its place.
  const auto unknown = ui_recovery(hooks, "reboot");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.headline, "Action failed");
  EXPECT_EQ(unknown.technical, "unknown recovery action: reboot");
  EXPECT_EQ(*started, 1);
}

}  // namespace
}  // namespace quillory::commands
