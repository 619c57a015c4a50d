/*
 * Speaks JSON-RPC 2.0 to an MCP endpoint over HTTP POST. Requests go through call(), which posts
 * the body, decodes the reply and turns transport, HTTP and RPC failures into one error type;
 * notify() posts without looking at the outcome. The reply may be plain JSON or an event stream. A
 * client whose endpoint was refused stays usable but disabled, with an empty endpoint as the mark
 * that both paths check first.
 */
#include "cloud/mcp.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/text.h"
#include "state/auth_base_url.h"

namespace quillory::mcp {

json::Status json_read(json::Reader& r, const json::Node& n, RpcError& out) {
  return json::Fields("struct RpcError")
      .required("code", out.code)
      .required("message", out.message)
      .read(r, n);
}

// Both fields are optional, so an object with neither still decodes; call() then returns null as
// the result.
json::Status json_read(json::Reader& r, const json::Node& n, RpcEnvelope& out) {
  auto s = json::Fields("struct RpcEnvelope")
               .optional("result", out.result)
               .optional("error", out.error)
               .read(r, n);
  return s;
}

// A body that starts with "{" is taken as JSON whole. Anything else is read as an event stream, in
// which each "data:" line replaces the one before: after "data: {A}" and "data: {B}", only {B} is
// decoded.
std::expected<RpcEnvelope, McpError> decode_rpc(std::string_view body) {
  const std::string_view trimmed = text::trim(body);
  if (trimmed.empty()) return std::unexpected(McpError::message("empty body"));
  std::string_view payload = trimmed;
  if (trimmed.front() != '{') {
    payload = {};
    std::size_t pos = 0;
    // A last line without a newline ends at body.size(), which puts pos one past the size and
    // stops the loop.
    while (pos <= body.size()) {
      std::size_t end = body.find('\n', pos);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = body.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = text::trim(line);
      if (line.starts_with("data:")) payload = text::trim(line.substr(5));
      pos = end + 1;
    }
    if (payload.empty() || payload == "[DONE]")
      return std::unexpected(McpError::message("no JSON data in SSE body"));
  }
  auto envelope = json::decode<RpcEnvelope>(payload);
  if (!envelope) return std::unexpected(McpError::json(envelope.error().text));
  return std::move(*envelope);
}

// The "/mcp" or "/mcp/" ending is removed just for the check; the client keeps the endpoint as
// given. On refusal both endpoint and token stay empty, so the token is not sent anywhere.
Client Client::make(std::string_view endpoint, std::string_view token) {
  std::string_view base = endpoint;
  if (base.ends_with("/mcp/"))
    base.remove_suffix(5);
  else if (base.ends_with("/mcp"))
    base.remove_suffix(4);
  Client c;
  if (auto refusal = auth::validate_base_url(base, false)) {
    std::fprintf(
        stderr,
        "mcp: refused invalid endpoint (mcp endpoint: %s); client disabled (empty endpoint, no token)\n",
        text::escaped(*refusal).c_str());
    return c;
  }
  c.endpoint_ = endpoint;
  c.token_ = token;
  return c;
}

// Returns the status with the text whatever the status is, and leaves its meaning to call().
std::expected<std::pair<int, std::string>, McpError> Client::post(const nlohmann::json& body) const {
  http_util::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"},
                     {"MCP-Protocol-Version", "2025-03-26"}};
  if (!token_.empty()) request.headers.push_back({"Authorization", "Bearer " + token_});
  request.body = json::to_wire(body);
  auto response = http_.send(std::move(request));
  if (!response) return std::unexpected(McpError::http(response.error().text));
  const int status = response->status();
  auto text = http_util::limited_text(std::move(*response));
  if (!text) return std::unexpected(McpError::message(text.error().text));
  return std::pair{status, std::move(*text)};
}

std::expected<nlohmann::json, McpError> Client::call(std::string_view method,
                                                     const std::optional<nlohmann::json>& params) const {
  if (endpoint_.empty())
    return std::unexpected(McpError::message("mcp client disabled: invalid or empty endpoint"));
  // fetch_add() returns the old value, so adding 1 gives the new one, and concurrent calls get
  // different ids.
  const std::uint64_t id = next_id_->fetch_add(1) + 1;
  nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) body["params"] = *params;
  auto reply = post(body);
  if (!reply) return std::unexpected(reply.error());
  const auto& [status, text] = *reply;
  // Checked before decoding, because a 401 may have a body that is not JSON-RPC.
  if (status == 401)
    return std::unexpected(McpError::message("mcp unauthorized (status 401); try login again"));
  auto envelope = decode_rpc(text);
  if (!envelope)
    return std::unexpected(
        McpError::message(fmt::format("mcp decode (status {}): {}", status, envelope.error().text())));
  // An RPC error wins over the HTTP status, since it says more: a 500 with an error object reports
  // that error, and one without it reports "mcp status 500".
  if (envelope->error)
    return std::unexpected(McpError::message(
        fmt::format("mcp error {}: {}",
                    envelope->error->code.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    http_util::one_line(envelope->error->message))));
  if (status < 200 || status > 299)
    return std::unexpected(McpError::message(fmt::format("mcp status {}", status)));
  return envelope->result.value_or(nullptr);
}

// Without an id this is a JSON-RPC notification, to which no answer is due, so failures are
// dropped.
void Client::notify(std::string_view method, const std::optional<nlohmann::json>& params) const {
  if (endpoint_.empty()) return;
  nlohmann::json body = {{"jsonrpc", "2.0"}, {"method", method}};
  if (params) body["params"] = *params;
  (void)post(body);
}

std::expected<nlohmann::json, McpError> Client::initialize() const {
  nlohmann::json params = {
      {"capabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", "quillory-desktop-dogfood"}, {"version", "0.1.0-dogfood"}}},
      {"protocolVersion", "2025-03-26"}};
  auto result = call("initialize", params);
  if (!result) return result;
  // Sent only after the server has accepted the initialize call; its failure does not change the
  // result.
  notify("notifications/initialized", nlohmann::json::object());
  return result;
}

std::expected<nlohmann::json, McpError> Client::call_tool(std::string_view name,
                                                          const nlohmann::json& arguments) const {
  return call("tools/call", nlohmann::json{{"name", name}, {"arguments", arguments}});
}

}  // namespace quillory::mcp
