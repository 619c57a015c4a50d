// The supervised ACP turn with the scripted agent: stop, idle watchdog, and the refusals that come before
// the agent is given any work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "base/process.h"
#include "base/test_support.h"
#include "base/text.h"
#include "worker/worker_acp.h"
#include "worker/worker_test_support.h"

namespace quillory::worker_acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using worker::StopSender;
using worker::testing_world::wait_until;

class TurnTest : public worker::testing_world::RunWorld {
 protected:
  void SetUp() override {
    RunWorld::SetUp();
    task_ = claim("unused");
    ASSERT_TRUE(client_.start(task_.task_id, runtime_id_, task_.claim_token.value_or("")));
  }

  TurnRequest request(std::string prompt) {
    TurnRequest r;
    r.argv = {FAKE_AGENT};
    r.env = {{"FAKE_AGENT_LOG", log_file().string()}, {"FAKE_AGENT_PID_FILE", pid_file().string()}};
    r.mcp_credential = task_.mcp_credential.value_or("");
    r.mcp_url = cloud_.base_url() + "/mcp";
    r.cwd = workspace_.string();
    r.prompt = std::move(prompt);
    auto policy = std::make_shared<execution_policy::ExecutionPolicy>();
    policy->task_id = task_.task_id;
    policy->document_id = "doc-1";
    policy->roots = {workspace_};
    policy->cwd = workspace_;
    policy->mcp_allow = {"quillory"};
    r.policy = policy;
    r.tracker = ProgressTracker::make(client_, task_.task_id, runtime_id_, task_.claim_token.value_or(""),
                                      task_protocol::TaskKind::Chat);
    r.trusted_wrapper = true;
    r.task_id = task_.task_id;
    return r;
  }

  fs::path log_file() const { return root_ / "agent.log"; }
  fs::path pid_file() const { return root_ / "agent.pid"; }
  std::string agent_log() const { return fs::exists(log_file()) ? read_file(log_file()) : ""; }
  pid_t agent_pid() const {
    const std::string text = fs::exists(pid_file()) ? read_file(pid_file()) : "";
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  runtimeapi::Task task_;
};

TEST_F(TurnTest, AStopAlreadySentStartsNothing) {
  StopSender stop(true);
  const auto outcome = run_acp_with_progress(request("hello"), stop.subscribe(), 300s);
  EXPECT_EQ(outcome.error, "cancelled");
  EXPECT_TRUE(outcome.session_id.empty());
  EXPECT_FALSE(fs::exists(pid_file())) << "an agent was started";
}

// An agent of another turn may hold every process slot of the user: whichever start then fails (the turn's
// thread, the agent, the client's threads) fails this turn with one line, and the program goes on.
TEST_F(TurnTest, ATurnThatCannotStartAThreadOrTheAgentFailsWithALine) {
  struct Case {
    rlim_t tasks;  // the test's own process included
    std::string want;
  };
  for (const auto& c : {
           Case{1, "agent turn failed: cannot start a thread: Resource temporarily unavailable"},
           // The agent's launcher, then the agent.
           Case{2, "start agent [" + text::quoted(FAKE_AGENT) + "]: Resource temporarily unavailable"},
           Case{3, "start agent [" + text::quoted(FAKE_AGENT) + "]: Resource temporarily unavailable"},
           Case{4, "start agent [" + text::quoted(FAKE_AGENT) +
                       "]: cannot start a thread: Resource temporarily "
                       "unavailable"},
       }) {
    TurnRequest r = request("hello");
    r.tracker = nullptr;  // its poster thread lives in this process, not in the child's
    const auto report = test_support::run_with_task_limit(c.tasks, [&] {
      StopSender stop(false);
      return run_acp_with_progress(std::move(r), stop.subscribe(), 300s).error.value_or("no error");
    });
    if (report.said.starts_with("SKIP ")) GTEST_SKIP() << report.said.substr(5);
    EXPECT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0)
        << c.tasks << ": the process did not live on: " << report.said;
    EXPECT_EQ(report.said, c.want) << c.tasks;
  }
}

// An agent that ends before it answers (having read the request, so that the request is not what fails)
// says why in the turn's error with its last lines on stderr, on one line and redacted as log lines are;
// one that said nothing ends in the bare "eof".
TEST_F(TurnTest, AnAgentThatEndsBeforeAnsweringLeavesItsLastWordsInTheError) {
  struct Case {
    std::string script, want;
  };
  const std::string secret = (root_ / "private" / "notes.txt").string();
  for (const auto& c : {
           Case{"read request; exit 1", "initialize: acp initialize: eof"},
           Case{"read request; for i in 1 2 3 4 5 6; do echo \"line $i\" >&2; done; echo >&2; exit 1",
                "initialize: acp initialize: eof (stderr: line 3 | line 4 | line 5 | line 6)"},
           Case{"read request; echo 'Traceback (most recent call last):' >&2; echo \"  File " + secret +
                    ", line 1\" >&2; echo \"ModuleNotFoundError: No module named 'fakeagent'\" >&2",
                "initialize: acp initialize: eof (stderr: Traceback (most recent call last): | File "
                "…/notes.txt "
                "line 1 | ModuleNotFoundError: No module named 'fakeagent')"},
           // A process it left behind holds its stderr open: what came before is said all the same.
           Case{"read request; echo 'cannot find the install' >&2; sleep 600 >/dev/null & exit 1",
                "initialize: acp initialize: eof (stderr: cannot find the install)"},
           Case{"read request; echo 'request failed: Authorization: Bearer qy_at_0123456789abcdef' >&2",
                "initialize: acp initialize: eof (stderr: request failed: Authorization: Bearer [redacted "
                "token])"},
       }) {
    TurnRequest r = request("hello");
    r.argv = {"/bin/sh", "-c", c.script};
    StopSender stop(false);
    const auto outcome = run_acp_with_progress(std::move(r), stop.subscribe(), 300s);
    EXPECT_EQ(outcome.error.value_or("no error"), c.want) << c.script;
  }
}

// The caller writes the session record from the hook, overlapping the agent's end: only an answered
// prompt's session may reach it, once, and on the caller's own thread, which owns what the hook touches.
TEST_F(TurnTest, OnlyAnAnsweredPromptHandsItsSessionToTheCallerOnceOnItsThread) {
  struct Case {
    const char* prompt;
    bool answered;
  };
  for (const auto& c : {Case{"hello", true}, Case{"fake:error", false}, Case{"fake:exit", false}}) {
    std::vector<std::string> handed;
    std::vector<std::thread::id> threads;
    TurnRequest r = request(c.prompt);
    r.on_answered = [&](const std::string& session_id) {
      handed.push_back(session_id);
      threads.push_back(std::this_thread::get_id());
    };
    StopSender stop(false);
    const auto outcome = run_acp_with_progress(std::move(r), stop.subscribe(), 300s);
    EXPECT_EQ(!outcome.error, c.answered) << c.prompt << ": " << outcome.error.value_or("");
    if (!c.answered) {
      EXPECT_TRUE(handed.empty()) << c.prompt;
      continue;
    }
    ASSERT_EQ(handed.size(), 1u) << c.prompt;
    EXPECT_FALSE(outcome.session_id.empty()) << c.prompt;
    EXPECT_EQ(handed[0], outcome.session_id) << c.prompt;
    EXPECT_EQ(threads[0], std::this_thread::get_id()) << c.prompt;
  }
}

TEST_F(TurnTest, AStopDuringTheTurnKillsTheAgentAtOnce) {
  StopSender stop(false);
  std::chrono::steady_clock::time_point sent;
  std::thread stopper([&] {
    EXPECT_TRUE(wait_until([&] { return agent_log().find("session/prompt") != std::string::npos; }));
    sent = std::chrono::steady_clock::now();
    stop.send(true);
  });
  const auto outcome = run_acp_with_progress(request("fake:never"), stop.subscribe(), 300s);
  const auto returned = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(outcome.error, "cancelled");
  EXPECT_TRUE(outcome.session_id.empty());
  // Far inside the turn's own 300 s, which a stop that is not acted on runs into: no bound on speed.
  EXPECT_LT(returned - sent, 60s);
  const pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_until([&] { return gone(pid); }, 1s)) << "the agent outlived its turn";
}

TEST_F(TurnTest, AnAgentSilentForTheIdleLimitIsKilledWithTheToolsSeen) {
  auto r = request("fake:silent:60000");
  r.tracker->note("tool", "", "get_document");
  const auto began = std::chrono::steady_clock::now();
  StopSender stop(false);
  const auto outcome = run_acp_with_progress(std::move(r), stop.subscribe(), 3s);
  EXPECT_EQ(outcome.error, "agent idle timeout: no ACP progress for 3s");
  EXPECT_EQ(outcome.tool_names, std::vector<std::string>{"get_document"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  const pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_until([&] { return gone(pid); }, 1s));
}

TEST_F(TurnTest, RefusalsBeforeTheAgentIsGivenWork) {
  struct Case {
    std::string what;
    std::function<void(TurnRequest&)> change;
    std::string error;
    bool session_opened;
  };
  const std::vector<Case> cases = {
      {"model on a harness without a mechanism", [](TurnRequest& r) { r.model = " m1 "; },
       "harness has no model mechanism; cannot apply \"m1\"", false},
      {"quillory not on the allow-list",
       [](TurnRequest& r) {
         auto policy = std::make_shared<execution_policy::ExecutionPolicy>(*r.policy);
         policy->mcp_allow = {"github"};
         r.policy = policy;
       },
       "execution policy: quillory MCP is not on mcp.allow", false},
      {"effort the session does not offer",
       [](TurnRequest& r) {
         r.mechanism = discover::ModelMechanism::config_option;
         r.effort = "high";
         r.env.push_back({"FAKE_AGENT_CONFIG", "no_options"});
       },
       "effort: harness does not offer this setting (refusing silent default)", true},
  };
  for (const auto& c : cases) {
    fs::remove(log_file());
    auto r = request("hello");
    c.change(r);
    StopSender stop(false);
    const auto outcome = run_acp_with_progress(std::move(r), stop.subscribe(), 300s);
    EXPECT_EQ(outcome.error, c.error) << c.what;
    const std::string log = agent_log();
    EXPECT_EQ(log.find("session/new") != std::string::npos, c.session_opened) << c.what << "\n" << log;
    EXPECT_EQ(log.find("session/prompt"), std::string::npos) << c.what;
    EXPECT_EQ(outcome.session_id.empty(), !c.session_opened) << c.what;
  }
}

// The SDK-built agent as an adapter: it offers the model as a session option and attests nothing.
TEST_F(TurnTest, SdkPeerTakesTheModelAndTheTurnIsAuditedUnattested) {
  const fs::path peers = QUILLORY_PEERS_DIR;
  if (!fs::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk"))
    GTEST_SKIP() << "testing/peers/node_modules is missing (npm install in testing/peers)";
  const char* path = std::getenv("PATH");
  const auto node =
      process::find_program("node", path ? std::optional<std::string_view>(path) : std::nullopt);
  if (!node) GTEST_SKIP() << "node is not on PATH";
  auto r = request("hello");
  r.argv = {node->string(), (peers / "acp_agent.mjs").string()};
  r.model = "peer-large";
  r.mechanism = discover::ModelMechanism::config_option;
  r.trusted_wrapper = false;
  StopSender stop(false);
  const auto outcome = run_acp_with_progress(std::move(r), stop.subscribe(), 300s);
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_THAT(outcome.prompt.text, HasSubstr("permission allow-once; model peer-large"));
  EXPECT_FALSE(outcome.session_id.empty());
  bool unattested = false;
  for (const auto& line : audit_lines())
    unattested = unattested || nlohmann::json::parse(line).value("kind", "") == "mcp_scope_unattested";
  EXPECT_TRUE(unattested) << read_file(audit_file());
}

}  // namespace
}  // namespace quillory::worker_acp
