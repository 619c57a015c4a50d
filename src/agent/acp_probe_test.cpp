/*
 * Runs the probe functions against a fake agent process and checks both their results and that the
 * process is gone afterwards. The fixture's environment lookup tells the agent where to write its
 * process id and the messages it receives, and the tests read those files once a probe has
 * returned. Scenario variables make the agent stay silent, stop reading or leave out a field,
 * which covers the time limits and the early error returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "agent/acp.h"
#include "agent/acp_test_support.h"

namespace quillory::acp {
namespace {

using namespace testing_support;
using nlohmann::json;
using ::testing::HasSubstr;

class AcpProbe : public ::testing::Test {
 protected:
  // The lookup the probes ask for their command's environment; it records what it was asked.
  SpawnEnvLookup lookup(EnvPairs env) {
    env.emplace_back("FAKE_AGENT_PID_FILE", pid_file_.string());
    env.emplace_back("FAKE_AGENT_LOG", log_.string());
    return [this, env](const Argv& command) {
      asked_.push_back(command);
      return env;
    };
  }
  // Read this after the probe whose agent is meant, since a later run uses the same file. If no
  // agent wrote an id, stol throws and the test fails.
  pid_t agent_pid() { return static_cast<pid_t>(std::stol(read_file(pid_file_))); }
  // Gives the first logged message with that method. When none matches, the result is JSON null,
  // and at() on it throws, so a message that was never sent fails the test.
  json sent_with_method(const std::string& method) {
    for (const auto& line : read_lines(log_)) {
      auto msg = json::parse(line);
      if (msg.value("method", "") == method) return msg;
    }
    return nullptr;
  }

  // Members are initialized in declaration order and both paths are built from dir_, so dir_ has
  // to come first.
  TempDir dir_;
  fs::path pid_file_ = dir_.path() / "pid";
  fs::path log_ = dir_.path() / "received";
  std::vector<Argv> asked_;
};

TEST_F(AcpProbe, HandshakeProbesRefuseAnEmptyCommandWithoutStartingAnything) {
  auto env = lookup({});
  EXPECT_EQ(probe_initialize_with_env({}, {}, 2s).error().text(), "empty ACP command");
  // The lookup is still called with the empty command here, because the environment is gathered
  // before the emptiness check. The refusal comes before any process starts, which the missing id
  // file confirms.
  EXPECT_EQ(probe_initialize({}, 2s, env).error().text(), "empty ACP command");
  EXPECT_EQ(probe_reachable_with_env({}, {}, 2s).error().text(), "empty ACP command");
  EXPECT_EQ(probe_reachable({}, 2s, env).error().text(), "empty ACP command");
  EXPECT_FALSE(fs::exists(pid_file_));
}

TEST_F(AcpProbe, ACommandThatIsNotInstalledCannotBeStarted) {
  auto reachable = probe_reachable({"no-such-acp-agent", "--acp"}, 2s, lookup({}));
  ASSERT_FALSE(reachable);
  EXPECT_EQ(reachable.error().text(),
            R"(start agent ["no-such-acp-agent", "--acp"]: No such file or directory)");
}

// The agent returns its environment in the initialize result, so PROBE_MARK shows that the
// looked-up pairs reach the process. The lookup receives the full command and is asked once per
// probe.
TEST_F(AcpProbe, HandshakeProbeUsesTheCommandsEnvironmentAndEndsTheAgent) {
  auto init =
      probe_initialize(fake_agent(), 10s, lookup({{"FAKE_AGENT_SCENARIO", "env"}, {"PROBE_MARK", "1"}}));
  ASSERT_TRUE(init) << init.error().text();
  EXPECT_EQ(asked_, std::vector<Argv>{fake_agent()});
  EXPECT_EQ(init->at("_meta").at("env").value("PROBE_MARK", ""), "1");
  EXPECT_TRUE(process_gone(agent_pid()));
  EXPECT_TRUE(probe_reachable(fake_agent(), 10s, lookup({})));
  EXPECT_TRUE(process_gone(agent_pid()));
}

TEST_F(AcpProbe, AnAgentThatDoesNotAnswerTimesOutAndIsEnded) {
  // Long enough for a slow machine to start the agent, which writes its id first thing.
  auto reachable =
      probe_reachable(fake_agent(), 3s, lookup({{"FAKE_AGENT_SCENARIO", "never_answer,ignore_sigterm"}}));
  ASSERT_FALSE(reachable);
  EXPECT_EQ(reachable.error().text(), "timeout");
  // The scenario asks the agent to ignore SIGTERM, so its absence shows that ending it does not
  // depend on a polite exit.
  EXPECT_TRUE(process_gone(agent_pid()));
}

// The agent fills the pipe with our own answers to its requests, answers initialize and stops reading:
// the notification that follows initialize finds no room, and the probe has no other thread to close.
TEST_F(AcpProbe, AnAgentThatStopsReadingAfterItsAnswerEndsTheProbeAtItsLimit) {
  // The starting error is a marker: if the probe never assigned a result, the text comparison at
  // the end would show "not run" instead of "timeout".
  Result<void> result = std::unexpected(AcpError::message("not run"));
  // The test's own way out: with the agent gone, the write fails.
  const bool in_time = returns_in_time(
      [&] {
        result = probe_reachable(fake_agent(), 1s, lookup({{"FAKE_AGENT_SCENARIO", "flood_requests"}}));
      },
      [&] { ::kill(agent_pid(), SIGKILL); });
  // This is checked before the result, because after a late return the error would come from the
  // killed agent and say nothing about the limit.
  ASSERT_TRUE(in_time) << "the probe waited past its limit";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "timeout");
  EXPECT_TRUE(process_gone(agent_pid()));
}

// An absent prompt and an empty one both have to select the default text. The agent echoes its
// prompt, so the result shows what was really sent.
TEST_F(AcpProbe, EndToEndProbeSendsTheDefaultPromptAndOneQuilloryServer) {
  for (const std::optional<std::string>& prompt :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto result = run_probe(fake_agent(), dir_.path().string(), "http://mcp.test/mcp", "tok-1", prompt,
                            lookup({{"FAKE_AGENT_PROMPT", "echo"}}));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->stop_reason, "end_turn");
    EXPECT_EQ(result->text, DEFAULT_PROBE_PROMPT);
    // Pins the length of the default prompt, so changing that text means updating this number.
    EXPECT_EQ(result->text.size(), 153u);
    EXPECT_TRUE(process_gone(agent_pid()));
  }
  // The log is parsed into the plain json type, which sorts its keys, so the expected order is
  // alphabetical and not the order sent. There is no "_meta" member because the probe passes none.
  EXPECT_EQ(sent_with_method("session/new").at("params").dump(),
            R"({"cwd":")" + dir_.path().string() +
                R"(","mcpServers":[{"headers":[{"name":"Authorization","value":"Bearer tok-1"},)"
                R"({"name":"MCP-Protocol-Version","value":"2025-03-26"}],"name":"quillory","type":"http",)"
                R"("url":"http://mcp.test/mcp"}]})");
}

// Unlike the handshake probes, run_probe accepts an empty command and leaves the choice of agent
// to the client. The symlink puts the fake agent under the default name in a directory that the
// looked-up PATH points to. The lookup itself sees the empty command, not the chosen one.
TEST_F(AcpProbe, EndToEndProbeOfAnEmptyCommandStartsTheDefaultAgent) {
  fs::create_symlink(FAKE_AGENT, dir_.path() / "grok");
  auto result = run_probe({}, dir_.path().string(), "http://mcp.test/mcp", "tok", "hello",
                          lookup({{"PATH", dir_.path().string()}}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "Done.");
  EXPECT_EQ(asked_, std::vector<Argv>{Argv{}});
  EXPECT_TRUE(process_gone(agent_pid()));
}

// The probe's policy has its working directory as the only root, so the same agent gets "allow"
// for a request inside it and "cancelled" for one outside. Both turns finish successfully; the
// decision is visible only in the text.
TEST_F(AcpProbe, EndToEndProbeAllowsOnlyRequestsInsideItsWorkingDirectory) {
  struct Case {
    std::string prompt, want;
  };
  for (const auto& c :
       {Case{"fake:permission", R"(permission: {"outcome":{"optionId":"allow","outcome":"selected"}})"},
        Case{"fake:permission_outside", R"(permission: {"outcome":{"outcome":"cancelled"}})"}}) {
    auto result =
        run_probe(fake_agent(), dir_.path().string(), "http://mcp.test/mcp", "tok", c.prompt, lookup({}));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->text, c.want) << c.prompt;
  }
  // A substring is enough, since the audit file may hold other entries. The task id is the fixed
  // one from the probe's policy.
  EXPECT_THAT(read_file(state_dir() / "audit.jsonl"),
              HasSubstr(R"("kind":"permission","task_id":"acp-probe")"));
}

TEST_F(AcpProbe, EndToEndProbePassesOnTheFirstError) {
  auto result =
      run_probe(fake_agent(), dir_.path().string(), "http://mcp.test/mcp", "tok", "fake:error", lookup({}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "acp session/prompt: -32603 Internal error");
  // The session step fails here, so no prompt is sent and that error is the one returned. The
  // empty directory makes the policy fall back to the current one.
  auto missing =
      run_probe(fake_agent(), "", "u", "t", "x", lookup({{"FAKE_AGENT_SCENARIO", "missing_session_id"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "session/new missing sessionId");
  // run_probe makes no explicit close on this early return, so the agent has to end when the
  // client goes out of scope.
  EXPECT_TRUE(process_gone(agent_pid()));
}

}  // namespace
}  // namespace quillory::acp
