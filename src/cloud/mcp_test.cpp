#include "cloud/mcp.h"

#include <gtest/gtest.h>

#include "testing/fake_cloud.h"

namespace quillory::mcp {
namespace {

class Mcp : public ::testing::Test {
 protected:
  fake_cloud::FakeCloud cloud;

  void answer(int status, std::string body, std::string type = "application/json") {
    cloud.route("POST", "/mcp/?", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
};

TEST_F(Mcp, HandshakeIsByteExactAndCountsIds) {
  answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})");
  auto client = Client::make(cloud.base_url() + "/mcp/", "tok");
  auto result = client.initialize();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ((*result)["protocolVersion"], "2025-03-26");
  ASSERT_TRUE(client.call("tools/list", nlohmann::json::object()));

  auto log = cloud.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/mcp/");
  EXPECT_EQ(
      log[0].body,
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"quillory-desktop-dogfood","version":"0.1.0-dogfood"},"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(log[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(log[2].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(log[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(log[0].header("MCP-Protocol-Version"), "2025-03-26");
  EXPECT_EQ(log[0].header("Mcp-Session-Id"), "");
}

TEST_F(Mcp, ReplyFormsAndErrors) {
  struct Case {
    int status;
    std::string body, want;  // want: the result as wire JSON, or the error text
  };
  for (const auto& c : std::vector<Case>{
           {200, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n", "{}"},
           {200, "data: {\"result\":1}\r\ndata: {\"result\":2}\r\n", "2"},
           {200, "data: {\"result\":1}\ndata: [DONE]\n", "mcp decode (status 200): no JSON data in SSE body"},
           {200, "data: [1]\n",
            "mcp decode (status 200): json: invalid type: sequence, expected struct RpcEnvelope at line 1 "
            "column 1"},
           {200, R"({"jsonrpc":"2.0","id":1})", "null"},
           {200, R"({"result":1,"result":2})",
            "mcp decode (status 200): json: duplicate field `result` at line 1 column 20"},
           {500, R"({"error":{"code":-32601,"message":"Method not found","data":1}})",
            "mcp error -32601: Method not found"},
           {500, R"({"error":{"code":-32603,"message":"Internal\r\nerror\nhere"}})",
            "mcp error -32603: Internal error here"},
           {500, R"({})", "mcp status 500"},
           {500, "<html>oops</html>", "mcp decode (status 500): no JSON data in SSE body"},
           {401, R"({"error":{"code":1,"message":"x"}})", "mcp unauthorized (status 401); try login again"},
           {202, "", "mcp decode (status 202): empty body"},
           {200, R"({"error":{"message":"no code"}})",
            "mcp decode (status 200): json: missing field `code` at line 1 column 30"},
       }) {
    answer(c.status, c.body, c.body.starts_with("{") ? "application/json" : "text/event-stream");
    auto client = Client::make(cloud.base_url() + "/mcp", "");
    auto r = client.call("tools/list", std::nullopt);
    EXPECT_EQ(r ? json::to_wire(*r) : r.error().text(), c.want) << c.body;
  }
  EXPECT_EQ(cloud.requests().back().header("Authorization"), "");
  EXPECT_EQ(cloud.requests().back().body, R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})");
}

TEST_F(Mcp, RefusedEndpointDisablesTheClient) {
  testing::internal::CaptureStderr();
  auto client = Client::make("http://10.0.0.1/mcp", "tok");
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "mcp: refused invalid endpoint (mcp endpoint: refusing non-HTTPS base URL \"http://10.0.0.1\" (use "
      "https://, or http:// on 127.0.0.1, localhost or ::1, such as an ssh -L forward)); client disabled "
      "(empty endpoint, no token)\n");
  EXPECT_EQ(client.call_tool("x", {}).error().text(), "mcp client disabled: invalid or empty endpoint");
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace quillory::mcp
