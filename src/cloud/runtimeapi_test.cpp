#include "cloud/runtimeapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "testing/fake_cloud.h"

namespace quillory::runtimeapi {
namespace {

class RuntimeApi : public ::testing::Test {
 protected:
  fake_cloud::FakeCloud cloud;
  Client client = Client::make(cloud.base_url() + "//", "tok");

  void answer(const std::string& method, const std::string& pattern, int status, std::string body,
              std::string type = "application/json") {
    cloud.route(method, pattern, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  fake_cloud::LoggedRequest only_request() {
    auto log = cloud.requests();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? fake_cloud::LoggedRequest{} : log.front();
  }
};

TEST_F(RuntimeApi, ClaimSendsOneAuthorisedCompactRequest) {
  answer("POST", "/agent-runtime/v1/tasks/claim", 204, "ignored");
  auto reply =
      client.do_json<Task>("POST", "/agent-runtime/v1/tasks/claim", nlohmann::json{{"runtime_id", "r"}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 204);
  EXPECT_FALSE(reply->value);
  auto req = only_request();
  EXPECT_EQ(req.path, "/agent-runtime/v1/tasks/claim");
  EXPECT_EQ(req.body, R"({"runtime_id":"r"})");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST_F(RuntimeApi, ErrorTexts) {
  struct Case {
    int status;
    std::string body, want;
  };
  for (const auto& c : std::vector<Case>{
           {409, R"({"error":"task already started"})",
            "POST /agent-runtime/v1/tasks/t1/start: task already started"},
           {409, R"({"error":{"code":1}})", "POST /agent-runtime/v1/tasks/t1/start: status 409"},
           {409, R"({"error":""})", "POST /agent-runtime/v1/tasks/t1/start: status 409"},
           {503, "<html>down</html>", "POST /agent-runtime/v1/tasks/t1/start: status 503"},
           {401, R"({"error":"invalid token"})", "POST /agent-runtime/v1/tasks/t1/start: invalid token"},
           {409, R"({"error":"task\nalready\r\nstarted"})",
            "POST /agent-runtime/v1/tasks/t1/start: task already started"},
           {200, "", "empty start response"},
           {200, R"({"status":"x"})",
            "decode /agent-runtime/v1/tasks/t1/start: missing field `task_id` at line 1 column 14"},
       }) {
    answer("POST", "/agent-runtime/v1/tasks/t1/start", c.status, c.body);
    auto r = client.start("t1", "r", "ct");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(RuntimeApi, DisabledClientsSendNothing) {
  testing::internal::CaptureStderr();
  auto disabled = Client::make("http://10.1.2.3", "tok");
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "runtimeapi: refused invalid base_url (base_url: refusing non-HTTPS base URL \"http://10.1.2.3\" (use "
      "https://, or http:// on 127.0.0.1, localhost or ::1, such as an ssh -L forward)); client disabled "
      "(empty base, no token)\n");
  EXPECT_EQ(disabled.start("t", "r", "c").error().text(),
            "runtimeapi client disabled: invalid or empty base_url");
  auto no_token = Client::make(cloud.base_url(), "");
  EXPECT_EQ(no_token.go_offline("r").error().text(), "runtimeapi client has no access token");
  EXPECT_EQ(client.delete_agent(" \t ").error().text(), "agent id must be 1-128 printable bytes");
  EXPECT_EQ(client.delete_agent(std::string(129, 'a')).error().text(),
            "agent id must be 1-128 printable bytes");
  EXPECT_EQ(client.delete_agent("a\tb").error().text(), "agent id must be 1-128 printable bytes");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(RuntimeApi, HeartbeatBodies) {
  answer("POST", "/agent-runtime/v1/runtimes/[^/]+/heartbeat", 200, R"({"runtime_id":"r"})");
  SessionReport s{.document_id = "d",
                  .depth = "full_resume",
                  .session_handle = "",
                  .agent_id = "",
                  .context_refs = nullptr};
  ProvenanceReport p{.document_id = "d",
                     .session_handle = "h",
                     .harness_family = "",
                     .agent_id = "",
                     .depth = "",
                     .context_refs = nullptr};
  agent_profiles::AgentIdentity a{.agent_id = "ag", .name = "A", .status = "ready"};

  ASSERT_TRUE(client.heartbeat_body("r", std::vector{s}, std::nullopt,
                                    std::vector<agent_profiles::AgentIdentity>{}, false));
  ASSERT_TRUE(client.heartbeat_body("r", std::nullopt, std::vector{p}, std::nullopt, false));
  ASSERT_TRUE(client.heartbeat_body("r", std::vector{s}, std::vector{p}, std::vector{a}, true));
  ASSERT_TRUE(client.go_offline("r"));
  auto log = cloud.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].path, "/agent-runtime/v1/runtimes/r/heartbeat");
  EXPECT_EQ(log[0].body,
            R"({"agents":[],"sessions":[{"context_refs":null,"depth":"full_resume","document_id":"d"}]})");
  EXPECT_EQ(log[1].body, R"({"provenance":[{"context_refs":null,"document_id":"d","session_handle":"h"}]})");
  EXPECT_EQ(
      log[2].body,
      R"({"agents":[],"going_offline":true,"provenance":[{"context_refs":null,"document_id":"d","session_handle":"h"}],"sessions":[]})");
  EXPECT_EQ(log[3].body, R"({"agents":[],"going_offline":true,"sessions":[]})");

  answer("POST", "/agent-runtime/v1/runtimes/[^/]+/heartbeat", 200, "");
  EXPECT_EQ(client.go_offline("r").error().text(), "empty heartbeat response");
}

TEST_F(RuntimeApi, CompleteUploadsOnlySanitisedResults) {
  answer("POST", ".*/complete", 200, R"({"task_id":"t"})");
  nlohmann::json result = {{"agent_text", "see /home/u/secret.txt"},
                           {"session_handle", "h"},
                           {"document_updated", true},
                           {"version_id", "v"},
                           {"error", "boom"}};
  ASSERT_TRUE(client.complete("t", "r", "ct", "completed", result, "ignored"));
  ASSERT_TRUE(
      client.complete("t", "r", "ct", "Completed", result, "agent idle timeout: no ACP progress for 300s"));
  auto log = cloud.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(
      log[0].body,
      R"({"claim_token":"ct","error_message":"","result":{"agent_text":"see [redacted path]","document_updated":true,"version_id":"v"},"runtime_id":"r","status":"completed"})");
  EXPECT_EQ(
      log[1].body,
      R"({"claim_token":"ct","error_message":"agent idle timeout","result":{"document_updated":true,"version_id":"v"},"runtime_id":"r","status":"Completed"})");
}

TEST_F(RuntimeApi, IdsNeverChangeTheEndpoint) {
  answer("POST", ".*", 200, R"({"task_id":"t"})");
  ASSERT_TRUE(client.start("../runtimes/X/heartbeat", "r", "c"));
  ASSERT_TRUE(client.progress("x?y", "r", "c", nlohmann::json{{"headline", "h"}}));
  auto log = cloud.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/agent-runtime/v1/tasks/..%2Fruntimes%2FX%2Fheartbeat/start");
  EXPECT_EQ(log[1].target, "/agent-runtime/v1/tasks/x%3Fy/progress");
  EXPECT_EQ(log[1].body, R"({"claim_token":"c","progress":{"headline":"h"},"runtime_id":"r"})");
}

TEST_F(RuntimeApi, DeleteAgentEncodesTheIdAndTreats404AsError) {
  EXPECT_EQ(encode_path_segment(" a b/é ").value(), "a%20b%2F%C3%A9");
  answer("DELETE", ".*", 204, "");
  ASSERT_TRUE(client.delete_agent("ag 1"));
  EXPECT_EQ(cloud.requests().back().target, "/agent-runtime/v1/agents/ag%201");
  answer("DELETE", ".*", 404, "");
  EXPECT_EQ(client.delete_agent("gone").error().text(), "DELETE /agent-runtime/v1/agents/gone: status 404");
  answer("DELETE", ".*", 200, "not json");
  EXPECT_TRUE(client.delete_agent("x").error().text().starts_with("decode /agent-runtime/v1/agents/x: "));
}

TEST_F(RuntimeApi, AStopTokenCancelsARequestTheCloudHoldsOpen) {
  using namespace std::chrono_literals;
  // The cloud outlives this body and its handler may still be holding the answer when the body ends: the
  // flag must outlive both, or the handler reads a dead frame and holds the cloud's stop for its minute.
  auto release = std::make_shared<std::atomic<bool>>(false);
  cloud.route("POST", "/agent-runtime/v1/runtimes/[^/]+/heartbeat",
              [release](const httplib::Request&, httplib::Response& res) {
                for (int i = 0; i < 6000 && !*release; ++i) std::this_thread::sleep_for(10ms);
                res.set_content(R"({"runtime_id":"r"})", "application/json");
              });
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);  // the request is on the wire by then
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  auto reply = client.heartbeat_body("r", std::nullopt, std::nullopt, std::nullopt, false, stop.get_token());
  const auto took = std::chrono::steady_clock::now() - began;
  stopper.join();
  *release = true;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "http: cancelled");
  // The answer is held for a minute: well before it means the stop ended the wait.
  EXPECT_LT(took, 30s);
  // A token already requested sends nothing that could be answered.
  EXPECT_EQ(client.start("t", "r", "c", stop.get_token()).error().text(), "http: cancelled");
}

}  // namespace
}  // namespace quillory::runtimeapi
