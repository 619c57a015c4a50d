// acp-probe against the ACP SDK peer and the scripted agent with the stand-in cloud's sign-in, and
// model-probe against the scripted agent under harness names.
#include "cli/cli_probe.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/cli_agent_test_support.h"
#include "discovery/discover.h"
#include "state/config.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"

namespace quillory::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Ran;
using testing_support::Words;

// Before any fixture narrows PATH to its own directory.
const std::string ORIGINAL_PATH = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

// Looks for node in the PATH saved at program start, since the fixture's narrowed PATH would hide
// it. Entries are tried in order and the first executable match wins: with "/a:/b", /a/node is
// tested, rest becomes "/b", then /b/node is tested and the loop ends with nullopt if neither can
// be run.
std::optional<fs::path> find_node() {
  std::string_view rest = ORIGINAL_PATH;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon, so it must end the loop explicitly: npos + 1 wraps to 0, and
    // substr(0) would hand back the same entry for ever.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// Runs acp-probe in this process and captures its result and output. The machine starts signed
// out, so a test that needs a session calls sign_in() before probe(); token_ then holds the access
// token to search for in whatever the probe and its agent leave behind.
class AcpProbe : public testing_support::AgentMachine {
 protected:
  Ran probe(const Words& words) {
    return capture([&] { return cmd_acp_probe(words); });
  }
  void sign_in() {
    auto signed_in = fake_cloud::sign_in_state(cloud_);
    ASSERT_TRUE(signed_in.stored);
    token_ = signed_in.session.access_token;
  }
  fake_cloud::FakeCloud cloud_;
  std::string token_;
};

// Nobody is signed in here, so a flag error in place of "not logged in" proves that the words are
// checked first. The empty list is the control: with nothing wrong in the words, the missing
// sign-in is what gets reported.
TEST_F(AcpProbe, RefusesBadFlagsBeforeSigningIn) {
  struct Case {
    Words words;
    std::string error;
  };
  // Words after the agent's path belong to the agent until one is a flag again: "arg" passes,
  // "--bogus" is refused. Without a preceding --agent, a bare word such as "stdio" has no owner
  // and is refused like an unknown flag.
  const Case cases[] = {
      {{"--cwd"}, "--cwd requires a value"},
      {{"--prompt"}, "--prompt requires a value"},
      {{"--agent"}, "--agent requires a value (grok or executable path)"},
      {{"--agent", "/bin/x", "arg", "--bogus"}, "unknown acp-probe flag \"--bogus\""},
      {{"stdio"}, "unknown acp-probe flag \"stdio\""},
      {{}, "not logged in; run: quillory-desktop login"},
  };
  for (const auto& c : cases) {
    const auto ran = probe(c.words);
    EXPECT_EQ(ran.error(), c.error) << ::testing::PrintToString(c.words);
    EXPECT_EQ(ran.out, "");
  }
}

// The three names lead to the same default choice, which fails once the built-in harnesses are all
// disabled. The test never signs in, so this error also shows that the agent is chosen before the
// sign-in is looked at.
TEST_F(AcpProbe, TheDefaultAgentNeedsAnEnabledHarness) {
  ASSERT_TRUE(config::update([](config::State& s) {
    for (const auto& spec : discover::BUILT_IN_SPECS)
      s.agents_overrides[std::string(spec.id)].enabled = false;
  }));
  for (const char* name : {"grok", "grok_build", "default"})
    EXPECT_EQ(probe({"--agent", name}).error(),
              "all product agents are disabled; re-enable one with: quillory agent set <id> --enabled true");
}

TEST_F(AcpProbe, TalksToTheSdkPeerThroughTheCloudsMcpServer) {
  const auto node = find_node();
  const fs::path peer = fs::path(QUILLORY_PEERS_DIR) / "acp_agent.mjs";
  if (!node || !fs::exists(fs::path(QUILLORY_PEERS_DIR) / "node_modules" / "@agentclientprotocol"))
    GTEST_SKIP() << "needs node and npm ci in testing/peers";
  // PATH now holds the fixture's own directory, so the bare name "node" given to --agent resolves
  // only through this link.
  link("node", *node);
  sign_in();
  const auto ran = probe({"--prompt", "hello", "--agent", "node", peer.string(), "--cwd", root().string()});
  ASSERT_TRUE(ran.result) << ran.error() << ran.out;
  // Only the beginning is compared, because the text the peer answers with follows the last
  // heading.
  EXPECT_THAT(ran.out,
              ::testing::StartsWith("ACP agent: node " + peer.string() + "\nMCP:       " + cloud_.base_url() +
                                    "/mcp (bearer from state)\ncwd:       " + root().string() +
                                    "\nstopReason: end_turn\nagent text:\n"));
  EXPECT_THAT(ran.out, Not(HasSubstr(token_)));
}

TEST_F(AcpProbe, TheTokenTravelsOnlyInsideTheSessionRequest) {
  sign_in();
  // The agent as a script that records its arguments and environment before it becomes the scripted agent.
  const fs::path seen = root() / "seen";
  // The first output line is the argument list and the environment follows. exec then replaces the
  // shell, so the scripted agent inherits the same stdin and stdout and the probe talks to it
  // directly.
  const fs::path agent = script(root() / "agent.sh", "{ echo \"$@\"; env; } >'" + seen.string() +
                                                         "'\nexec '" + std::string(FAKE_AGENT) + "' \"$@\"");
  env_.set("FAKE_AGENT_LOG", (root() / "stdin.log").string());
  // "one two" go to the agent and --prompt ends its arguments. With no --cwd, the probe reports
  // the test's current directory.
  const auto ran = probe({"--agent", agent.string(), "one", "two", "--prompt", "fake:env"});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_THAT(ran.out, HasSubstr("ACP agent: " + agent.string() + " one two\n"));
  EXPECT_THAT(ran.out, HasSubstr("\ncwd:       " + fs::current_path().string() + "\n"));
  EXPECT_THAT(ran.out, HasSubstr("\nstopReason: end_turn\nagent text:\n"));
  const std::string argv_and_env = test_support::read_file(seen);
  EXPECT_THAT(argv_and_env, ::testing::StartsWith("one two\n"));
  EXPECT_THAT(argv_and_env, Not(HasSubstr(token_)));
  EXPECT_THAT(ran.out, Not(HasSubstr(token_)));
  // Exactly one line of the agent's input may carry the token. Zero would mean that it never
  // arrived, which would make the absence checks above prove nothing; a second would mean that it
  // also travels outside session/new.
  int carrying = 0;
  for (const auto& line : testing_support::lines_of(test_support::read_file(root() / "stdin.log")))
    if (line.find(token_) != std::string::npos) {
      ++carrying;
      EXPECT_THAT(line, HasSubstr("\"session/new\""));
    }
  EXPECT_EQ(carrying, 1);
}

TEST_F(AcpProbe, ATurnWithoutTextSaysSoAndAFailedTurnIsTheError) {
  sign_in();
  link("fake", FAKE_AGENT);
  // A reply of blanks and a newline counts as no text, so the turn succeeds and the placeholder
  // line is printed instead.
  env_.set("FAKE_AGENT_REPLY", " \n ");
  auto ran = probe({"--agent", (bin() / "fake").string(), "--prompt", "fake:tool_title:Looking"});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_TRUE(ran.out.ends_with("\nagent text:\n(empty — agent may have used tools only; see stopReason)\n"))
      << ran.out;

  ran = probe({"--agent", (bin() / "fake").string(), "--prompt", "fake:error"});
  EXPECT_THAT(ran.error(), HasSubstr("Internal error"));
  ran = probe({"--agent", (root() / "missing").string()});
  EXPECT_FALSE(ran.result);
  // An agent that cannot be started has no turn, so the report must stop before the stopReason
  // line.
  EXPECT_THAT(ran.out, Not(HasSubstr("stopReason")));
}

class ModelProbe : public testing_support::AgentMachine {
 protected:
  Ran probe(const Words& words) {
    return capture([&] { return cmd_model_probe(words); });
  }
  // Builds the expected heading from the same discovery data instead of fixed text, so a changed
  // support level or note does not break these tests. The leading newline separates one harness's
  // block from the one before.
  static std::string heading(std::string_view id) {
    const auto support = discover::model_support(id);
    return fmt::format("\n{}  model_support={}  ({})\n", id, discover::name(support.support), support.note);
  }
};

TEST_F(ModelProbe, AppliesTheChoiceAsTheWorkerWouldAndReportsWhatTheHarnessConfirms) {
  link("gemini", FAKE_AGENT);
  EXPECT_EQ(probe({"--bogus"}).error(), "unknown model-probe flag \"--bogus\"");

  auto ran = probe({"--agent", "gemini_cli", "--model", "fake-fast", "--effort", "high"});
  ASSERT_TRUE(ran.result) << ran.error() << ran.out;
  // The whole output is compared, which also fixes the order: model before effort, with the old
  // and new value of both.
  EXPECT_EQ(ran.out, heading("gemini_cli") + "  argv: " + (bin() / "gemini").string() +
                         " --acp\n"
                         "  session config: model=fake-default  effort=medium\n"
                         "  model: fake-default -> fake-fast  (confirmed by harness)\n"
                         "  effort: medium -> high  (confirmed by harness)\n"
                         "  RESULT: ok\n");

  // "--model" last asks for nothing; the effort already in force is said so.
  ran = probe({"--agent", "gemini_cli", "--effort", "medium", "--model"});
  ASSERT_TRUE(ran.result) << ran.error();
  // The session is back at fake-default and medium although the previous probe chose fake-fast and
  // high: the choice does not outlive its session. Asking for the value already in force is a
  // success without a change.
  EXPECT_THAT(ran.out, HasSubstr("  session config: model=fake-default  effort=medium\n"
                                 "  effort: already medium\n  RESULT: ok\n"));
  EXPECT_THAT(ran.out, Not(HasSubstr("  model:")));

  env_.set("FAKE_AGENT_CONFIG", "no_options");
  ran = probe({"--agent", "gemini_cli", "--model", "fake-fast"});
  ASSERT_TRUE(ran.result) << ran.error();
  // A setting the harness does not offer is reported but is not a failure, so the result stays ok.
  EXPECT_THAT(ran.out, HasSubstr("  session advertises no configOptions (spawn-args harness)\n"
                                 "  model: harness does not offer this setting\n  RESULT: ok\n"));
}

TEST_F(ModelProbe, GoesOnAfterAFailedHarnessAndCountsTheFailures) {
  for (const char* name : {"grok", "gemini"}) link(name, FAKE_AGENT);
  // --all wins over --agent, so the unknown name "ignored" causes no error.
  auto ran = probe({"--all", "--agent", "ignored", "--model", "nope", "--effort", "high"});
  // Grok and Gemini, the two linked here, both refuse the model "nope". The skipped harnesses are
  // not counted, or the number would be higher.
  EXPECT_EQ(ran.error(), "2 harness probe(s) failed");
  // Grok receives model and effort as launch arguments, placed before the closing "stdio".
  EXPECT_THAT(ran.out, HasSubstr(heading("grok_build") + "  argv: " + (bin() / "grok").string() +
                                 " agent --no-leader --model nope --reasoning-effort high stdio\n"));
  EXPECT_THAT(ran.out,
              HasSubstr(heading("claude_code") + "  skipped: not reachable over ACP (availability="));
  EXPECT_THAT(ran.out, HasSubstr(heading("codex") + "  skipped: not reachable over ACP (availability="));
  EXPECT_THAT(ran.out, HasSubstr(heading("gemini_cli")));
  // Nothing after a failed model step: the effort is not tried.
  EXPECT_THAT(ran.out, HasSubstr("  model: FAILED — "));
  EXPECT_THAT(ran.out, Not(HasSubstr("  effort:")));
  // Whole lines are matched, so the two failed results agree with the count in the error.
  EXPECT_EQ(std::ranges::count(testing_support::lines_of(ran.out), std::string("  RESULT: FAILED")), 2);

  // Without flags only Grok is probed.
  ran = probe({});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_TRUE(ran.out.starts_with(heading("grok_build"))) << ran.out;
  EXPECT_THAT(ran.out, Not(HasSubstr("gemini_cli")));
}

}  // namespace
}  // namespace quillory::cli
