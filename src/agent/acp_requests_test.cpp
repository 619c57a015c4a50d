/*
 * Permission requests are checked in three settings: the bare allow-once selection, the dispatch
 * of a whole request, and a real client talking to a fake agent process. The tests compare
 * complete JSON answers, so a stray or missing member fails them as much as a wrong choice. The
 * fixture builds a policy and requests around one temporary directory, which makes a path inside
 * or outside it the deciding input. The client test then runs the same decision over the wire and
 * reads the outcome back from the agent's reply text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/acp.h"
#include "agent/acp_test_support.h"
#include "agent/execution_policy.h"

namespace quillory::acp {
namespace {

using namespace testing_support;
using nlohmann::json;
using ::testing::HasSubstr;

// The options come as JSON text so that a case can give a malformed list, or an object where the
// list belongs. Text that does not parse throws and fails the test.
json options_params(const std::string& options) {
  return {{"options", json::parse(options)}};
}

json selected(const std::string& id) {
  return {{"outcome", {{"optionId", id}, {"outcome", "selected"}}}};
}

// Braced pairs that start with a string become objects, so this is
// {"outcome":{"outcome":"cancelled"}}, with no optionId at all.
const json CANCELLED = {{"outcome", {{"outcome", "cancelled"}}}};

TEST(AcpAllowOnce, PicksOnlyAOneTimeAllowance) {
  struct Case {
    std::string options;
    json want;
  };
  // The rows pin the order of the two passes: "later" wins over the earlier "allow" because a
  // stated allow_once is looked for in the whole list before any id is read for its spelling. A
  // kind that is not a string counts as unstated, but a stated reject or allow_always rules the
  // option out whatever its id says.
  for (
      const auto& c : {
          Case{
              R"([{"kind":"allow_always","optionId":"a1"},{"kind":"allow_once","optionId":"o1"},{"kind":"reject_once","optionId":"r1"}])",
              selected("o1")},
          Case{
              R"([{"kind":"allow_always","optionId":"proceed_always"},{"kind":"reject_once","optionId":"allow"}])",
              CANCELLED},
          Case{R"([{"optionId":"Allow-Once"}])", selected("Allow-Once")},
          Case{R"([{"optionId":"tool_allow_once"}])", selected("tool_allow_once")},
          Case{R"([{"optionId":"session_allow_once"}])", CANCELLED},
          Case{R"([{"optionId":"yes"}])", CANCELLED},
          Case{R"([{"kind":"allow_once","optionId":""},{"kind":"other","optionId":"once"}])",
               selected("once")},
          Case{R"([{"kind":"allow_once","optionId":7},{"optionId":"ALLOWONCE"}])", selected("ALLOWONCE")},
          Case{R"([{"optionId":"allow"},{"kind":"allow_once","optionId":"later"}])", selected("later")},
          Case{R"([{"kind":5,"optionId":"x-allow-once"}])", selected("x-allow-once")},
          Case{R"([{"optionId":"-allow-once"}])",
               selected("-allow-once")},  // the suffix alone is long enough
          Case{R"([{"optionId":"allow once"}])", CANCELLED},
          Case{R"([{"optionId":"allow_once_forever"},{"optionId":"deny_allow_once"}])", CANCELLED},
          Case{R"(["allow_once",null,{"kind":"reject_always","optionId":"allow_once"}])", CANCELLED},
          Case{R"({"kind":"allow_once","optionId":"o1"})", CANCELLED},
      }) {
    EXPECT_EQ(reply_permission_allow_once_only(options_params(c.options)), c.want) << c.options;
  }
  // Absent params and params that are not an object both end as an empty option list, hence a
  // cancellation and not an error.
  EXPECT_EQ(reply_permission_allow_once_only(std::nullopt), CANCELLED);
  EXPECT_EQ(reply_permission_allow_once_only(json("x")), CANCELLED);
}

RpcMsg request(json id, std::optional<std::string> method, json params = json::object()) {
  RpcMsg msg;
  msg.id = std::move(id);
  msg.method = std::move(method);
  msg.params = std::move(params);
  return msg;
}

TEST(AcpServerRequest, OnlyPermissionRequestsAreServed) {
  // An unknown method still gets an answer under its own id. Comparing the wire text also fixes
  // the member order, which nlohmann::json sorts by key.
  auto file_read = answer_server_request(request(7, "fs/read_text_file"), nullptr);
  ASSERT_TRUE(file_read);
  EXPECT_EQ(
      quillory::json::to_wire(*file_read),
      R"({"error":{"code":-32601,"message":"Method not found: fs/read_text_file"},"id":7,"jsonrpc":"2.0"})");

  // A missing method is treated as an empty name, so the message ends right after the colon and
  // space.
  auto no_method = answer_server_request(request(8, std::nullopt), nullptr);
  ASSERT_TRUE(no_method);
  EXPECT_EQ((*no_method)["error"]["message"], "Method not found: ");

  auto permission = answer_server_request(
      request(9, "session/request_permission", options_params(R"([{"kind":"allow_once","optionId":"o1"}])")),
      nullptr);
  ASSERT_TRUE(permission);
  EXPECT_EQ(*permission, (json{{"id", 9}, {"jsonrpc", "2.0"}, {"result", selected("o1")}}));
}

TEST(AcpServerRequest, RequestsWithoutAnIntegerIdGetNoAnswer) {
  // 5.0 equals 5 in value but is stored as a float, so it fails the integer test just as the text
  // "5" does. The method is one that would be served, which leaves the id as the sole reason for
  // silence.
  for (const json& id : {json("5"), json(5.0), json(nullptr), json::array({5})})
    EXPECT_FALSE(answer_server_request(request(id, "session/request_permission"), nullptr)) << id.dump();
}

class AcpPolicyRequests : public ::testing::Test {
 protected:
  // The temporary directory is the single root, so a path such as /etc/passwd lies outside what
  // the policy covers.
  std::shared_ptr<execution_policy::ExecutionPolicy> policy(execution_policy::Containment containment) {
    auto p = std::make_shared<execution_policy::ExecutionPolicy>();
    p->task_id = "task-requests";
    p->document_id = "doc-1";
    p->roots = {root_.path()};
    p->cwd = root_.path();
    p->mcp_allow = {"quillory"};
    p->containment = containment;
    return p;
  }
  // The lasting grant is listed first, so a result of "o1" shows that the selection passed over it
  // and did not just take the first option.
  json permission_params(const std::string& kind, const fs::path& path) {
    return {
        {"sessionId", "s"},
        {"toolCall", {{"toolCallId", "c"}, {"kind", kind}, {"title", "tool"}, {"path", path.string()}}},
        {"options",
         json::parse(R"([{"kind":"allow_always","optionId":"a1"},{"kind":"allow_once","optionId":"o1"}])")}};
  }
  // GoogleTest builds a new fixture for each test, so the directory is not shared between tests.
  TempDir root_;
};

TEST_F(AcpPolicyRequests, ThePolicyDecidesBeforeTheAllowOnceSelection) {
  using execution_policy::Containment;
  struct Case {
    Containment containment;
    std::string kind;
    fs::path path;
    json want;
  };
  // The options are the same in each row, so a cancellation can come only from the policy. The
  // last row is refused although its path is inside the root.
  for (const auto& c : {
           Case{Containment::FullUserPrivileges, "read", root_.path() / "a.txt", selected("o1")},
           Case{Containment::FullUserPrivileges, "read", "/etc/passwd", CANCELLED},
           Case{Containment::OsSandbox, "execute", root_.path() / "a.txt", CANCELLED},
       }) {
    auto p = policy(c.containment);
    EXPECT_EQ(execution_policy::reply_permission_with_policy(*p, permission_params(c.kind, c.path)), c.want)
        << c.kind << " " << c.path;
    // The same request goes through the dispatcher, which must hand the policy on and not fall
    // back to the plain selection. The dispatcher gets a raw pointer, and p keeps the policy alive
    // for the call.
    auto answer = answer_server_request(
        request(3, "session/request_permission", permission_params(c.kind, c.path)), p.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"], c.want);
  }
}

TEST_F(AcpPolicyRequests, TheReaderAnswersTheAgentThroughTheClientsPolicy) {
  auto client = Client::start_with_env_and_policy(fake_agent(), {},
                                                  policy(execution_policy::Containment::FullUserPrivileges));
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(client->initialize(10s));
  auto session = client->new_session(root_.path().string(), {}, 10s);
  ASSERT_TRUE(session);

  // The fake agent puts the outcome it received into its reply text, so this checks the answer as
  // the agent saw it.
  auto inside = client->prompt(session->session_id, "fake:permission", 10s);
  ASSERT_TRUE(inside) << inside.error().text();
  EXPECT_EQ(inside->text, R"(permission: {"outcome":{"optionId":"allow","outcome":"selected"}})");
  auto outside = client->prompt(session->session_id, "fake:permission_outside", 10s);
  ASSERT_TRUE(outside) << outside.error().text();
  EXPECT_EQ(outside->text, R"(permission: {"outcome":{"outcome":"cancelled"}})");

  // The log is read after both prompts, so it must hold the refusal as well as the policy's task
  // id.
  auto audit = read_file(state_dir() / "audit.jsonl");
  EXPECT_THAT(audit, HasSubstr(R"("kind":"permission","task_id":"task-requests")"));
  EXPECT_THAT(audit, HasSubstr(R"("decision":"cancel")"));

  // Without a policy the same request is answered by the allow-once selection alone.
  client->set_policy(nullptr);
  // The prompt that was cancelled above is now allowed in the same session, which shows that the
  // policy caused the refusal and that its removal needs no restart.
  auto unguarded = client->prompt(session->session_id, "fake:permission_outside", 10s);
  ASSERT_TRUE(unguarded);
  EXPECT_EQ(unguarded->text, R"(permission: {"outcome":{"optionId":"allow","outcome":"selected"}})");
}

}  // namespace
}  // namespace quillory::acp
