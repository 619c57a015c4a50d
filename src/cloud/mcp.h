// The system's own client of the cloud's MCP endpoint: JSON-RPC over HTTP POST, with replies either plain
// JSON or a server-sent event stream. Stateless apart from the request-id counter: no session header is
// read or sent.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cloud/cloud_error.h"
#include "cloud/http_util.h"

namespace quillory::mcp {

struct McpErrorTag;
// "http: {}", "json: {}", or the message itself.
using McpError = cloud_error::Error<McpErrorTag>;

struct RpcError {
  nlohmann::json code;
  std::string message;
};

struct RpcEnvelope {
  std::optional<nlohmann::json> result;
  std::optional<RpcError> error;
};

json::Status json_read(json::Reader& r, const json::Node& n, RpcError& out);
json::Status json_read(json::Reader& r, const json::Node& n, RpcEnvelope& out);

// A reply body in either form: one JSON object, or an event stream whose last "data:" line is the reply.
std::expected<RpcEnvelope, McpError> decode_rpc(std::string_view body);

class Client {
 public:
  // An endpoint whose base fails the strict URL check gives a disabled client (and one line on stderr).
  static Client make(std::string_view endpoint, std::string_view token);

  bool disabled() const { return endpoint_.empty(); }
  // One request; the reply's result, or null when it has none.
  std::expected<nlohmann::json, McpError> call(std::string_view method,
                                               const std::optional<nlohmann::json>& params) const;
  // One notification; its outcome is dropped.
  void notify(std::string_view method, const std::optional<nlohmann::json>& params) const;
  // initialize, then notifications/initialized; the initialize result as received.
  std::expected<nlohmann::json, McpError> initialize() const;
  std::expected<nlohmann::json, McpError> call_tool(std::string_view name,
                                                    const nlohmann::json& arguments) const;

 private:
  std::expected<std::pair<int, std::string>, McpError> post(const nlohmann::json& body) const;

  std::string endpoint_;
  std::string token_;
  http_util::Client http_ = http_util::shared_client();
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace quillory::mcp
