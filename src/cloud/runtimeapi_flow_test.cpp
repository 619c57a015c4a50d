// The runtime API and MCP clients against the stand-in cloud's own routes, the way the worker and the
// command line use them together: a task goes from the queue through claim, start, progress and completion,
// and MCP works with a user's token and with a task's credential. A client and a cloud that each pass
// their own tests can still disagree on a path, a body or a status; these runs catch that.
#include <gtest/gtest.h>

#include "cloud/mcp.h"
#include "cloud/runtimeapi.h"
#include "cloud/runtimeapi_redact.h"
#include "testing/fake_cloud.h"

namespace quillory::runtimeapi {
namespace {

class RuntimeFlow : public ::testing::Test {
 protected:
  fake_cloud::FakeCloud cloud;
  fake_cloud::FakeCloud::Session session = cloud.make_session(cloud.base_url() + "/mcp");
  Client client = Client::make(cloud.base_url(), session.access_token);

  std::string register_runtime() {
    auto reply = client.do_json<Runtime>("POST", "/agent-runtime/v1/runtimes",
                                         nlohmann::json{{"display_name", "Desk"}, {"hostname", "box"}});
    EXPECT_TRUE(reply && reply->value) << (reply ? "no value" : reply.error().text());
    return reply && reply->value ? reply->value->runtime_id : "";
  }
  std::expected<Reply<Task>, RuntimeError> claim(const std::string& runtime_id) const {
    return client.do_json<Task>("POST", "/agent-runtime/v1/tasks/claim",
                                nlohmann::json{{"runtime_id", runtime_id}});
  }
  // Enqueues and claims one task for the runtime.
  Task claimed_task(const std::string& runtime_id) {
    cloud.enqueue_task("doc-1", "do it");
    auto reply = claim(runtime_id);
    EXPECT_TRUE(reply && reply->value) << (reply ? "empty queue" : reply.error().text());
    return reply && reply->value ? *reply->value : Task{};
  }
};

TEST_F(RuntimeFlow, RunsATaskFromTheQueueToCompletion) {
  const std::string runtime_id = register_runtime();
  ASSERT_FALSE(runtime_id.empty());

  ASSERT_TRUE(cloud.set_session_requests(
      runtime_id,
      nlohmann::json::array({{{"document_id", "doc-9"},
                              {"requested_at", "2025-01-02T03:04:05Z"},
                              {"provenance", {{"agent_id", "writer"}, {"context_refs", nullptr}}}}})));
  agent_profiles::AgentIdentity writer{"writer", "Writer", "ready", "claude_code", "a1", "drafts"};
  auto runtime = client.heartbeat_body(runtime_id, std::vector<SessionReport>{}, std::nullopt,
                                       std::vector{writer}, false);
  ASSERT_TRUE(runtime) << runtime.error().text();
  EXPECT_EQ(runtime->runtime_id, runtime_id);
  EXPECT_EQ(runtime->hostname, "box");
  ASSERT_EQ(runtime->session_requests.size(), 1u);
  EXPECT_EQ(runtime->session_requests[0].document_id, "doc-9");
  ASSERT_TRUE(runtime->session_requests[0].provenance);
  EXPECT_EQ(runtime->session_requests[0].provenance->agent_id, "writer");

  auto queued = client.do_json<Task>("POST", "/agent-runtime/v1/tasks",
                                     nlohmann::json{{"document_id", "doc-1"}, {"prompt", "Tidy the intro"}});
  ASSERT_TRUE(queued && queued->value) << (queued ? "no value" : queued.error().text());
  EXPECT_EQ(queued->value->status, "queued");
  EXPECT_FALSE(queued->value->claim_token);
  const std::string task_id = queued->value->task_id;

  auto claimed = claim(runtime_id);
  ASSERT_TRUE(claimed && claimed->value) << (claimed ? "empty queue" : claimed.error().text());
  const Task& task = *claimed->value;
  EXPECT_EQ(task.task_id, task_id);
  EXPECT_EQ(task.prompt, "Tidy the intro");
  EXPECT_EQ(task.runtime_id, runtime_id);
  ASSERT_TRUE(task.claim_token && task.mcp_credential);

  auto started = client.start(task_id, runtime_id, *task.claim_token);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->status, "running");
  const nlohmann::json report = {{"phase", "writing"}, {"percent", 40}};
  auto progressed = client.progress(task_id, runtime_id, *task.claim_token, report);
  ASSERT_TRUE(progressed) << progressed.error().text();
  EXPECT_EQ(progressed->progress, report);
  auto done = client.complete(task_id, runtime_id, *task.claim_token, "completed",
                              {{"agent_text", "Tidied."}, {"local_path", "/home/me/x"}}, "ignored");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->outcome, "completed");

  auto empty = claim(runtime_id);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->value);

  const auto stored = cloud.task(task_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->progress, std::vector{report});
  // Only what the client let through reached the cloud.
  EXPECT_EQ(stored->result, nlohmann::json({{"agent_text", "Tidied."}}));
  EXPECT_EQ(stored->error_message, "");

  ASSERT_TRUE(client.go_offline(runtime_id));
  EXPECT_FALSE(cloud.runtime_records().runtimes.at(runtime_id).online);

  EXPECT_TRUE(client.delete_agent("writer"));
  auto again = client.delete_agent("writer");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "DELETE /agent-runtime/v1/agents/writer: agent not found");
}

TEST_F(RuntimeFlow, AFailedTaskUploadsOnlyTheFixedErrorText) {
  const std::string runtime_id = register_runtime();
  const Task task = claimed_task(runtime_id);
  ASSERT_TRUE(client.start(task.task_id, runtime_id, task.claim_token.value_or("")));
  auto failed = client.complete(task.task_id, runtime_id, task.claim_token.value_or(""), "failed",
                                nlohmann::json::object(), "agent crashed reading /home/me/secret.txt");
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(failed->status, "failed");
  const auto stored = cloud.task(task.task_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "failed");
  EXPECT_EQ(stored->error_message, sanitize_completion_error("agent crashed reading /home/me/secret.txt"));
  EXPECT_EQ(stored->error_message.find("/home/me"), std::string::npos);
}

TEST_F(RuntimeFlow, TaskStepsNeedTheClaimOfTheRightRuntime) {
  const std::string runtime_id = register_runtime();
  const std::string other_runtime = register_runtime();
  const Task task = claimed_task(runtime_id);
  const std::string token = task.claim_token.value_or("");
  const std::string start_path = "POST /agent-runtime/v1/tasks/" + task.task_id + "/start: ";

  struct Case {
    std::string name, runtime_id, claim_token, want;
  };
  for (const auto& c : std::vector<Case>{
           {"wrong token", runtime_id, "ct_forged", start_path + "claim token does not match"},
           {"other runtime", other_runtime, token, start_path + "task is claimed by another runtime"},
       }) {
    auto reply = client.start(task.task_id, c.runtime_id, c.claim_token);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().text(), c.want) << c.name;
  }
  ASSERT_TRUE(client.start(task.task_id, runtime_id, token));
  auto twice = client.start(task.task_id, runtime_id, token);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), start_path + "task already started");

  ASSERT_TRUE(client.complete(task.task_id, runtime_id, token, "completed", nlohmann::json::object(), ""));
  auto late = client.progress(task.task_id, runtime_id, token, {{"phase", "x"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "POST /agent-runtime/v1/tasks/" + task.task_id + "/progress: task is already completed");

  auto unknown = client.start("task_nope", runtime_id, token);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "POST /agent-runtime/v1/tasks/task_nope/start: task not found");
}

TEST_F(RuntimeFlow, ATaskReservedForARuntimeWaitsForIt) {
  const std::string mine = register_runtime();
  const std::string other = register_runtime();
  cloud.enqueue_task("doc-2", "for the other one", {{"runtime_id", other}});
  auto reply = claim(mine);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 204);
  reply = claim(other);
  ASSERT_TRUE(reply && reply->value);
  EXPECT_EQ(reply->value->document_id, "doc-2");
}

TEST_F(RuntimeFlow, RefusesStaleTokensAndServesForcedReplies) {
  const std::string runtime_id = register_runtime();
  auto stranger = Client::make(cloud.base_url(), "qy_at_not_issued");
  auto refused = stranger.heartbeat_body(runtime_id, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "POST /agent-runtime/v1/runtimes/" + runtime_id + "/heartbeat: unauthorized");

  cloud.force_reply("POST", "/agent-runtime/v1/tasks/claim", 503, "<html>busy</html>", "text/html");
  cloud.enqueue_task("doc-3", "after the outage");
  auto busy = claim(runtime_id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "POST /agent-runtime/v1/tasks/claim: status 503");
  // Forced once: the queue is served again on the next claim.
  auto next = claim(runtime_id);
  ASSERT_TRUE(next && next->value);
  EXPECT_EQ(next->value->document_id, "doc-3");
}

class McpFlow : public RuntimeFlow {
 protected:
  mcp::Client user_mcp = mcp::Client::make(cloud.base_url() + "/mcp", session.access_token);
};

TEST_F(McpFlow, HandshakeListsAndCallsToolsInBothReplyForms) {
  for (const bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "event stream" : "plain JSON");
    cloud.set_mcp({.sse = sse});
    cloud.clear_log();
    auto client = mcp::Client::make(cloud.base_url() + "/mcp", session.access_token);

    auto init = client.initialize();
    ASSERT_TRUE(init) << init.error().text();
    EXPECT_EQ((*init)["protocolVersion"], "2025-03-26");
    auto tools = client.call("tools/list", nlohmann::json::object());
    ASSERT_TRUE(tools) << tools.error().text();
    ASSERT_EQ((*tools)["tools"].size(), 2u);
    EXPECT_EQ((*tools)["tools"][0]["name"], "echo");
    auto echoed = client.call_tool("echo", {{"text", "hello"}});
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ((*echoed)["content"][0]["text"], "hello");
    EXPECT_EQ((*echoed)["isError"], false);
    auto who = client.call_tool("whoami", nlohmann::json::object());
    ASSERT_TRUE(who) << who.error().text();
    EXPECT_EQ((*who)["structuredContent"]["kind"], "user");

    const auto log = cloud.requests("POST", "/mcp");
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].status, 202);  // the initialized notification
    EXPECT_EQ(log[4].status, 200);
  }
}

TEST_F(McpFlow, ErrorsComeBackWithTheClientsTexts) {
  auto unknown = user_mcp.call_tool("nope", nlohmann::json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "mcp error -32602: Unknown tool: nope");
  auto method = user_mcp.call("resources/list", std::nullopt);
  ASSERT_FALSE(method);
  EXPECT_EQ(method.error().text(), "mcp error -32601: Method not found");

  cloud.set_mcp({.unauthorized = true});
  cloud.clear_log();
  auto refused = user_mcp.initialize();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "mcp unauthorized (status 401); try login again");
  EXPECT_EQ(cloud.requests().size(), 1u);  // no notification after a failed handshake

  cloud.set_mcp({});
  auto stranger = mcp::Client::make(cloud.base_url() + "/mcp", "qy_at_not_issued");
  auto no_token = mcp::Client::make(cloud.base_url() + "/mcp", "");
  for (const auto* client : {&stranger, &no_token}) {
    auto reply = client->call("tools/list", nlohmann::json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "mcp unauthorized (status 401); try login again");
  }
}

TEST_F(McpFlow, ATaskCredentialWorksUntilTheTaskIsDone) {
  const std::string runtime_id = register_runtime();
  const Task task = claimed_task(runtime_id);
  auto agent = mcp::Client::make(cloud.base_url() + "/mcp", task.mcp_credential.value_or(""));
  auto who = agent.call_tool("whoami", nlohmann::json::object());
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ((*who)["structuredContent"],
            nlohmann::json({{"kind", "task"}, {"task_id", task.task_id}, {"document_id", "doc-1"}}));

  // The credential is for MCP only, not for the runtime API.
  auto as_runtime = Client::make(cloud.base_url(), task.mcp_credential.value_or("")).go_offline(runtime_id);
  ASSERT_FALSE(as_runtime);
  EXPECT_EQ(as_runtime.error().text(),
            "POST /agent-runtime/v1/runtimes/" + runtime_id + "/heartbeat: unauthorized");

  ASSERT_TRUE(client.complete(task.task_id, runtime_id, task.claim_token.value_or(""), "completed",
                              nlohmann::json::object(), ""));
  auto after = agent.call_tool("whoami", nlohmann::json::object());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "mcp unauthorized (status 401); try login again");
}

}  // namespace
}  // namespace quillory::runtimeapi
