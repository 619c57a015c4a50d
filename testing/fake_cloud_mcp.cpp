// The MCP endpoint of the stand-in cloud: JSON-RPC 2.0 over POST in the streamable-HTTP manner, stateless
// (no session header), each reply either one JSON body or an event stream carrying it. It knows the
// handshake, ping and two tools: `echo`, and `whoami`, which tells whether the bearer was a user's access
// token or a task's MCP credential, so that a test can see which one an agent presented.
//
// It also answers the document tools the command line calls (unlisted), by their `document_id`:
// "missing" is an isError answer with the text "not found", "null" has a null structuredContent, "text"
// has only the text item {"b":1,"a":2}; any other call gets its arguments back as structuredContent,
// `publish_document` adding a `document_id`. What was sent is in the request log.
#include <variant>

#include "testing/fake_cloud.h"

namespace quillory::fake_cloud {

namespace {

constexpr const char* PROTOCOL_VERSION = "2025-03-26";
constexpr const char* KNOWN_PROTOCOL_VERSIONS[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

nlohmann::json rpc_error(const nlohmann::json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

nlohmann::json text_content(const std::string& text, bool is_error) {
  return {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", is_error}};
}

nlohmann::json tool_list() {
  return {
      {"tools",
       {{{"name", "echo"},
         {"description", "Returns the text it is given."},
         {"inputSchema",
          {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}}}},
        {{"name", "whoami"},
         {"description", "Tells who the caller is: a signed-in user or a task."},
         {"inputSchema", {{"type", "object"}, {"properties", nlohmann::json::object()}}}}}}};
}

constexpr std::string_view DOCUMENT_TOOLS[] = {"get_document_catalog",   "list_documents",
                                               "get_document",           "update_document",
                                               "publish_document",       "get_document_component",
                                               "list_document_comments", "get_document_comment_thread",
                                               "list_document_versions", "get_document_version",
                                               "share_document",         "list_document_collaborators",
                                               "revoke_document_access", "open_document"};

bool is_document_tool(std::string_view name) {
  for (std::string_view tool : DOCUMENT_TOOLS)
    if (tool == name) return true;
  return false;
}

nlohmann::json document_tool(std::string_view name, const nlohmann::json& arguments) {
  const std::string id =
      arguments.is_object() && arguments.contains("document_id") && arguments["document_id"].is_string()
          ? arguments["document_id"].get<std::string>()
          : "";
  if (id == "missing") return text_content("not found", true);
  if (id == "text")
    return {{"content", {{{"type", "text"}, {"text", R"({"b":1,"a":2})"}}}}, {"isError", false}};
  nlohmann::json echoed = arguments;
  if (name == "publish_document" && echoed.is_object()) echoed["document_id"] = "doc-published";
  nlohmann::json result = text_content(echoed.dump(), false);
  result["structuredContent"] = id == "null" ? nlohmann::json() : echoed;
  return result;
}

// The result of a tools/call, or a JSON-RPC error (code, message) for a call that names no known tool.
std::variant<nlohmann::json, std::pair<int, std::string>> call_tool(const nlohmann::json& params,
                                                                    const nlohmann::json& caller) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return std::pair{-32602, std::string("Invalid params")};
  const nlohmann::json arguments = params.value("arguments", nlohmann::json::object());
  if (*name == "echo") {
    const auto text = arguments.find("text");
    if (text == arguments.end() || !text->is_string())
      return text_content("echo needs a text argument", true);
    return text_content(text->get<std::string>(), false);
  }
  if (*name == "whoami") {
    auto result = text_content(caller.dump(), false);
    result["structuredContent"] = caller;
    return result;
  }
  if (is_document_tool(name->get<std::string>())) return document_tool(name->get<std::string>(), arguments);
  return std::pair{-32602, "Unknown tool: " + name->get<std::string>()};
}

}  // namespace

void FakeCloud::install_mcp_routes() {
  default_route("POST", "/mcp/?", Guard::None, [this](const auto& req, auto& res) { mcp_post(req, res); });
  // No server-initiated stream and no sessions to end.
  for (const char* method : {"GET", "DELETE"})
    default_route(method, "/mcp/?", Guard::None, [](const auto&, auto& res) {
      res.set_header("Allow", "POST");
      json_reply(res, 405, rpc_error(nullptr, -32000, "Method not allowed."));
    });
}

void FakeCloud::set_mcp(const McpSettings& settings) {
  std::lock_guard lock(api_mu_);
  mcp_settings_ = settings;
}

McpSettings FakeCloud::mcp_settings() const {
  std::lock_guard lock(api_mu_);
  return mcp_settings_;
}

void FakeCloud::mcp_post(const httplib::Request& req, httplib::Response& res) {
  const std::string token = bearer_of(req);
  McpSettings settings;
  nlohmann::json caller;
  {
    std::lock_guard lock(api_mu_);
    settings = mcp_settings_;
    // A task's credential is good while the task is claimed or running.
    for (const auto& t : runtime_.tasks)
      if (!token.empty() && t.mcp_credential == token && (t.status == "claimed" || t.status == "running"))
        caller = {{"kind", "task"}, {"task_id", t.task_id}, {"document_id", t.document_id}};
  }
  if (caller.is_null() && access_token_valid(token)) caller = {{"kind", "user"}};
  if (settings.unauthorized || caller.is_null()) {
    res.set_header("WWW-Authenticate", R"(Bearer error="invalid_token")");
    return json_reply(res, 401, {{"error", "unauthorized"}});
  }

  nlohmann::json message;
  try {
    message = nlohmann::json::parse(req.body);
  } catch (const nlohmann::json::exception&) {
    return json_reply(res, 400, rpc_error(nullptr, -32700, "Parse error"));
  }
  if (!message.is_object() || message.value("jsonrpc", "") != "2.0" || !message.contains("method") ||
      !message["method"].is_string())
    return json_reply(res, 400, rpc_error(nullptr, -32600, "Invalid Request"));
  // A notification has no id and gets no reply.
  if (!message.contains("id")) {
    res.status = 202;
    return;
  }

  const nlohmann::json& id = message["id"];
  const std::string method = message["method"];
  const nlohmann::json params = message.value("params", nlohmann::json::object());
  nlohmann::json reply;
  if (method == "initialize") {
    std::string version = PROTOCOL_VERSION;
    const std::string asked = params.is_object() ? params.value("protocolVersion", "") : "";
    for (const char* known : KNOWN_PROTOCOL_VERSIONS)
      if (asked == known) version = asked;
    reply = {{"jsonrpc", "2.0"},
             {"id", id},
             {"result",
              {{"protocolVersion", version},
               {"capabilities", {{"tools", {{"listChanged", false}}}}},
               {"serverInfo", {{"name", "quillory-fake-cloud"}, {"version", "0.0.0"}}}}}};
  } else if (method == "ping") {
    reply = {{"jsonrpc", "2.0"}, {"id", id}, {"result", nlohmann::json::object()}};
  } else if (method == "tools/list") {
    reply = {{"jsonrpc", "2.0"}, {"id", id}, {"result", tool_list()}};
  } else if (method == "tools/call") {
    auto outcome = call_tool(params.is_object() ? params : nlohmann::json::object(), caller);
    if (auto* result = std::get_if<nlohmann::json>(&outcome))
      reply = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(*result)}};
    else
      reply = rpc_error(id, std::get<1>(outcome).first, std::get<1>(outcome).second);
  } else {
    reply = rpc_error(id, -32601, "Method not found");
  }

  if (settings.sse) {
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content("event: message\ndata: " + reply.dump() + "\n\n", "text/event-stream");
  } else {
    json_reply(res, 200, reply);
  }
}

}  // namespace quillory::fake_cloud
