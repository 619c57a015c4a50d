// The MCP client against a server we did not write (the official TypeScript SDK, run by node from
// testing/peers), once answering with plain JSON and once with an event stream: the handshake, tool
// listing and calling, and the bearer guard. The server is stateless, so every request must stand on its
// own without a session id. Skipped when the peers are not installed (npm ci in testing/peers).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/test_support.h"
#include "cloud/mcp.h"

namespace quillory::mcp {
namespace {

using ::testing::Contains;

const std::filesystem::path PEERS = QUILLORY_SOURCE_DIR "/testing/peers";
constexpr std::string_view TOKEN = "peer-test-token";
constexpr std::string_view UNAUTHORIZED = "mcp unauthorized (status 401); try login again";

// The parameter is the server's reply form: "json" or "sse".
class McpPeer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    if (!process::find_program("node", path ? std::optional<std::string_view>(path) : std::nullopt))
      GTEST_SKIP() << "node is not on PATH";
    if (!std::filesystem::exists(PEERS / "node_modules" / "@modelcontextprotocol" / "sdk"))
      GTEST_SKIP() << "@modelcontextprotocol/sdk is not installed; run npm ci in testing/peers";

    auto child = process::Child::spawn({.program = "node",
                                        .args = {"mcp_server.mjs", GetParam(), std::string(TOKEN)},
                                        .cwd = PEERS,
                                        .err = process::Stdio::Inherit});
    ASSERT_TRUE(child) << child.error().text;
    server_.emplace(std::move(*child));

    std::string line = test_support::read_first_line(server_->stdout_fd(), std::chrono::seconds(30));
    constexpr std::string_view PREFIX = "listening ";
    ASSERT_TRUE(line.starts_with(PREFIX) && line.find('\n') != std::string::npos)
        << "the peer did not report its port: " << line;
    endpoint_ = "http://127.0.0.1:" + line.substr(PREFIX.size(), line.find('\n') - PREFIX.size()) + "/mcp";
  }

  void TearDown() override {
    if (server_) server_->kill_group(SIGKILL);
  }

  // What the server has seen so far, one entry per POST, read through its `history` tool.
  nlohmann::json history(const Client& client) {
    auto reply = client.call_tool("history", nlohmann::json::object());
    if (!reply) {
      ADD_FAILURE() << reply.error().text();
      return nlohmann::json::array();
    }
    auto parsed = nlohmann::json::parse((*reply)["content"][0]["text"].get<std::string>(), nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << reply->dump();
    return parsed;
  }

  std::optional<process::Child> server_;
  std::string endpoint_;
};

TEST_P(McpPeer, HandshakeListsAndCallsToolsWithoutASession) {
  const auto client = Client::make(endpoint_, TOKEN);
  ASSERT_FALSE(client.disabled());

  auto init = client.initialize();
  ASSERT_TRUE(init) << init.error().text();
  EXPECT_EQ((*init)["serverInfo"]["name"], "quillory-peer-mcp") << init->dump();
  EXPECT_EQ((*init)["protocolVersion"], "2025-03-26") << init->dump();
  EXPECT_TRUE((*init)["capabilities"].contains("tools")) << init->dump();

  auto listed = client.call("tools/list", nlohmann::json::object());
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> names;
  for (const auto& tool : (*listed)["tools"]) names.push_back(tool["name"].get<std::string>());
  EXPECT_THAT(names, Contains("echo")) << listed->dump();

  // Quotes, a line break and non-ASCII text must survive both reply forms unchanged.
  const std::string text = "h\u00e9llo \"peer\"\nsecond line";
  auto echoed = client.call_tool("echo", {{"text", text}});
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(*echoed, (nlohmann::json{{"content", {{{"type", "text"}, {"text", text}}}}})) << echoed->dump();

  auto unknown = client.call("no/such/method", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "mcp error -32601: Method not found");

  // Every request, the notification included, got through on its own: no session id was sent, each
  // carried the protocol version, and the ids counted up from 1.
  const auto seen = history(client);
  struct Want {
    std::string method;
    nlohmann::json id;
    int status;
  };
  const std::vector<Want> want{{"initialize", 1, 200},
                               {"notifications/initialized", nullptr, 202},
                               {"tools/list", 2, 200},
                               {"tools/call", 3, 200},
                               {"no/such/method", 4, 200}};
  ASSERT_GE(seen.size(), want.size()) << seen.dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(seen[i].dump());
    EXPECT_EQ(seen[i]["method"], want[i].method);
    EXPECT_EQ(seen[i]["id"], want[i].id);
    EXPECT_EQ(seen[i]["status"], want[i].status);
    EXPECT_EQ(seen[i]["session"], nullptr);
    EXPECT_EQ(seen[i]["protocolVersion"], "2025-03-26");
  }
  EXPECT_EQ(seen.size(), want.size() + 1) << "only the history call itself may follow: " << seen.dump();
}

TEST_P(McpPeer, MissingOrWrongBearerIsUnauthorized) {
  for (std::string_view token : {std::string_view{}, std::string_view{"not-the-token"}}) {
    SCOPED_TRACE(token);
    const auto client = Client::make(endpoint_, token);
    auto init = client.initialize();
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().text(), UNAUTHORIZED);
    auto called = client.call_tool("echo", {{"text", "x"}});
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().text(), UNAUTHORIZED);
  }

  // A refused initialize is not followed by the initialized notification.
  const auto seen = history(Client::make(endpoint_, TOKEN));
  ASSERT_EQ(seen.size(), 5u) << seen.dump();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i]["method"], i % 2 == 0 ? "initialize" : "tools/call") << seen.dump();
    EXPECT_EQ(seen[i]["status"], 401) << seen.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, McpPeer, ::testing::Values("json", "sse"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillory::mcp
