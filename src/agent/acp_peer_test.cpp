// The client against an agent built on the official ACP TypeScript SDK (testing/peers/acp_agent.mjs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "agent/acp.h"
#include "agent/acp_test_support.h"
#include "agent/execution_policy.h"

namespace quillory::acp {
namespace {

using namespace testing_support;
using nlohmann::json;
using ::testing::ElementsAre;

// SetUp skips the test when the SDK package or node is missing, so a machine without them reports
// a skip and not a failure. command_ is filled only after both checks pass.
class AcpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path peers = QUILLORY_PEERS_DIR;
    if (!fs::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk"))
      GTEST_SKIP() << "testing/peers/node_modules is missing (npm install in testing/peers)";
    const char* path = std::getenv("PATH");
    // getenv may return null, and a string_view must not be built from a null pointer, so an unset
    // PATH is passed on as nullopt.
    if (!process::find_program("node", path ? std::optional<std::string_view>(path) : std::nullopt))
      GTEST_SKIP() << "node is not on PATH";
    command_ = {"node", (peers / "acp_agent.mjs").string()};
  }

  Argv command_;
  TempDir cwd_;
};

// One session is carried through option changes and then a prompt, so later checks depend on
// earlier ones: the final text names the model that was set before the turn.
TEST_F(AcpPeer, CompletesATurnWithOptionsToolCallAndPermission) {
  auto client = Client::start_with_env(command_, {});
  ASSERT_TRUE(client) << client.error().text();
  std::mutex mutex;
  std::vector<std::string> kinds;
  // The callback and the final check both take the mutex, because updates may arrive while the
  // test's own thread is busy. Other notification methods are ignored, so the list holds session
  // updates alone.
  client->set_on_update([&](const std::string& method, const json& params) {
    if (method != "session/update") return;
    std::lock_guard lock(mutex);
    kinds.push_back(params.at("update").value("sessionUpdate", ""));
  });

  auto init = client->initialize(30s);
  ASSERT_TRUE(init) << init.error().text();
  EXPECT_EQ(init->value("protocolVersion", 0), 1);
  EXPECT_TRUE(Client::trusted_task_mcp_capability(*init, true));  // HTTP MCP, no declaration, not required

  auto session = client->new_session(cwd_.path().string(), {}, 30s);
  ASSERT_TRUE(session) << session.error().text();
  auto options = config_options(session->result);
  // This has to be an ASSERT, since the next line reads options[0].
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0], (ConfigOption{"model", "model", "peer-default", {"peer-default", "peer-large"}}));

  auto changed =
      client->apply_session_option(session->session_id, options, "model", "model", "peer-large", 30s);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(*changed, ApplyOutcome::changed("peer-default", "peer-large"));
  // options is still the list from session start. The refusal names the values in that list,
  // whereas the direct call further down sends the same value to the agent and gets the agent's
  // error back.
  auto refused =
      client->apply_session_option(session->session_id, options, "model", "model", "peer-tiny", 30s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            R"(model "peer-tiny" is not offered by this harness (available: peer-default, peer-large))");
  // Asked directly, the SDK agent refuses the value with its own JSON-RPC error.
  auto direct = client->set_config_option(session->session_id, "model", "peer-tiny", 30s);
  ASSERT_FALSE(direct);
  // Only the method and error code are fixed here; the rest of the message is worded by the SDK.
  EXPECT_THAT(direct.error().text(), ::testing::StartsWith("acp session/set_config_option: -32602 "));

  // The permission request carries the SDK's own id 0; the answer must find its way back under it.
  auto turn = client->prompt(session->session_id, "hello", 60s);
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->stop_reason, "end_turn");
  // The text confirms two things from the agent's side: the permission answer reached it, and
  // neither refused attempt replaced peer-large.
  EXPECT_EQ(turn->text, "permission allow-once; model peer-large");
  std::lock_guard lock(mutex);
  EXPECT_THAT(kinds,
              ElementsAre("agent_message_chunk", "tool_call", "tool_call_update", "agent_message_chunk"));
}

// The approved root is a second temporary directory, separate from the one the session runs in.
// The cancelled permission does not fail the turn; the agent finishes and reports the cancellation
// in its text.
TEST_F(AcpPeer, PermissionOutsideThePolicysRootsIsCancelled) {
  auto client = Client::start_with_env(command_, {});
  ASSERT_TRUE(client) << client.error().text();
  auto policy = std::make_shared<execution_policy::ExecutionPolicy>();
  policy->task_id = "peer-task";
  TempDir elsewhere;
  policy->roots = {elsewhere.path()};
  policy->cwd = elsewhere.path();
  policy->containment = execution_policy::Containment::FullUserPrivileges;
  // The policy is set before the handshake, so it is in place before the agent can ask for
  // anything.
  client->set_policy(policy);
  ASSERT_TRUE(client->initialize(30s));
  auto session = client->new_session(cwd_.path().string(), {}, 30s);
  ASSERT_TRUE(session) << session.error().text();
  auto turn = client->prompt(session->session_id, "hello", 60s);
  ASSERT_TRUE(turn) << turn.error().text();
  // No option was changed in this session, hence the default model.
  EXPECT_EQ(turn->text, "permission cancelled; model peer-default");
}

}  // namespace
}  // namespace quillory::acp
