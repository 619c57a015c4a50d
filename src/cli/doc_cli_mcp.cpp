/*
 * Runs one MCP operation for a document command and prints what comes back. A run command or
 * call_named_result hands with_recovery an attempt; this obtains a signed-in state, and the
 * attempt builds a client from it, makes the handshake and then the call. Errors travel upwards as
 * plain text, and that text is also how an authorization failure is recognised, so its wording
 * matters. An attempt may run up to three times and must therefore build its client from the state
 * it is given. Printing happens after recovery has ended, so a failed attempt leaves nothing on
 * standard output.
 */
#include "cli/doc_cli_mcp.h"

#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "cloud/auth.h"
#include "worker/doc_sessions.h"

namespace quillory::doc_cli {
namespace {

using Json = nlohmann::json;

// Has to match the wording of the client's error for a 401. If the two drift apart,
// is_unauthorized turns false and recovery no longer starts.
constexpr std::string_view UNAUTHORIZED = "mcp unauthorized (status 401)";

// A fresh client per attempt, so that its handshake carries the token of that attempt.
mcp::Client client_for(const config::State& state) {
  return mcp::Client::make(state.mcp_url(), state.access_token);
}

// Written by length, so a percent sign or a zero byte in a server's answer goes out as it is.
void print_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Only a failure to get access carries the login hint; a state that cannot be loaded is reported
// as it stands.
Expected<config::State> ready_state() {
  auto loaded = config::load();
  if (!loaded) return std::unexpected(loaded.error().text());
  // A refresh stores its own tokens; the rest was read, and is never written back.
  auto fresh = auth::ensure_access(std::move(*loaded));
  if (!fresh) return std::unexpected(fresh.error().text() + " (or: quillory login)");
  return std::move(*fresh);
}

// When the handshake fails the operation is not run, and the caller gets the handshake's error.
Expected<Json> with_mcp_session(const mcp::Client& client, const McpOperation& operation) {
  if (auto init = client.initialize(); !init) return std::unexpected(init.error().text());
  return operation(client);
}

// An answer flagged `isError` is still a success at this level; only a failed call becomes an
// error. call_named_result tells the two apart.
Expected<Json> with_mcp_tool(const mcp::Client& client, std::string_view tool, const Json& arguments) {
  return with_mcp_session(client, [&](const mcp::Client& c) -> Expected<Json> {
    auto result = c.call("tools/call", Json{{"name", tool}, {"arguments", arguments}});
    if (!result) return std::unexpected(result.error().text());
    return std::move(*result);
  });
}

Expected<Json> cmd_tools(const mcp::Client& client) {
  return with_mcp_session(client, [](const mcp::Client& c) -> Expected<Json> {
    auto result = c.call("tools/list", Json::object());
    if (!result) return std::unexpected(result.error().text());
    return std::move(*result);
  });
}

// Makes the handshake itself because with_mcp_session drops its result, which is half of the
// answer here.
Expected<std::pair<Json, Json>> cmd_whoami(const mcp::Client& client) {
  auto init = client.initialize();
  if (!init) return std::unexpected(init.error().text());
  auto tools = client.call("tools/list", Json::object());
  if (!tools) return std::unexpected(tools.error().text());
  return std::pair{std::move(*init), std::move(*tools)};
}

bool is_unauthorized(std::string_view error) {
  return error.find(UNAUTHORIZED) != std::string_view::npos;
}

// With token A used and refused, a stored token B is tried next. If B fails too, or the store
// still holds A or nothing, one forced refresh gives the token for the last attempt. There is no
// loop, so a server that refuses every token ends the command.
Expected<Json> with_recovery(const std::function<Expected<Json>(const config::State&)>& attempt) {
  auto first_state = ready_state();
  if (!first_state) return std::unexpected(first_state.error());
  // The whole token is compared: tokens of one issuer share their first characters (a JWT's header).
  const std::string used = first_state->access_token;
  auto first = attempt(*first_state);
  // Failures other than a 401 return at once, without a repeat: a new token would not cure them.
  if (first || !is_unauthorized(first.error())) return first;

  auto stored = config::load();
  if (!stored) return std::unexpected(stored.error().text());
  // An empty token cannot sign in, and the one just refused would only be refused again.
  if (!stored->access_token.empty() && stored->access_token != used) {
    // Another process (the desktop program, the worker) stored a newer token meanwhile.
    if (auto second = attempt(*stored)) return second;
  }
  // Consumes the stored state, so nothing below may read it. Refreshing from the reloaded state
  // rather than the first one uses what another process may have saved since.
  auto refreshed = auth::force_refresh(std::move(*stored));
  if (!refreshed) return std::unexpected(refreshed.error().text());
  auto last = attempt(*refreshed);
  if (!last) return std::unexpected(last.error() + "; try: quillory login");
  return last;
}

Json extract_payload(const Json& result) {
  if (result.is_object()) {
    // Tested by presence, so an explicit null is returned as the payload and the text items are
    // not consulted.
    if (const auto it = result.find("structuredContent"); it != result.end()) return *it;
    if (const auto content = result.find("content"); content != result.end() && content->is_array()) {
      for (const auto& item : *content) {
        if (!item.is_object()) continue;
        const auto type = item.find("type");
        const auto text = item.find("text");
        // The type check on the text protects get_ref below, which throws when the value is not a
        // string.
        if (type == item.end() || *type != "text" || text == item.end() || !text->is_string()) continue;
        // The strict reader bounds the nesting, which the printer would otherwise follow without limit.
        const std::string& body = text->get_ref<const std::string&>();
        auto parsed = json::parse(body);
        // The first fitting item ends the search even when it is not JSON: the text not found
        // comes back as a JSON string.
        return parsed ? json::to_value(*parsed) : Json(body);
      }
    }
  }
  return result;
}

void print_tool_result(const Json& result, bool raw) {
  cli::out(json::to_pretty(raw ? result : extract_payload(result)));
}

std::vector<std::string> tool_names(const Json& tools_list) {
  std::vector<std::string> names;
  if (!tools_list.is_object()) return names;
  const auto tools = tools_list.find("tools");
  if (tools == tools_list.end() || !tools->is_array()) return names;
  for (const auto& tool : *tools) {
    if (!tool.is_object()) continue;
    const auto name = tool.find("name");
    // Nameless items are skipped, so the list can be shorter than the server's.
    if (name != tool.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

Expected<Json> call_named_result(std::string_view tool, const Json& arguments, bool raw) {
  // The very same arguments go out on every attempt: a retried update keeps its idempotency key and
  // authoring session.
  auto result = with_recovery(
      [&](const config::State& state) { return with_mcp_tool(client_for(state), tool, arguments); });
  if (!result) return result;
  // value() throws on anything but an object, hence the first test. A missing flag reads as null,
  // and only a real true counts as failure, not the string "true".
  if (result->is_object() && result->value("isError", Json()) == Json(true)) {
    print_err(json::to_pretty(raw ? *result : extract_payload(*result)));
    // The details have already gone to standard error, so the returned message names just the
    // tool.
    return std::unexpected("tool " + std::string(tool) + " returned isError");
  }
  print_tool_result(*result, raw);
  return result;
}

cli::Result call_named(std::string_view tool, const Json& arguments, bool raw) {
  auto result = call_named_result(tool, arguments, raw);
  if (!result) return std::unexpected(result.error());
  return {};
}

cli::Result run_tools(bool raw) {
  auto result = with_recovery([](const config::State& state) { return cmd_tools(client_for(state)); });
  if (!result) return std::unexpected(result.error());
  print_tool_result(*result, raw);
  return {};
}

cli::Result run_whoami(bool raw) {
  auto result = with_recovery([](const config::State& state) -> Expected<Json> {
    auto pair = cmd_whoami(client_for(state));
    if (!pair) return std::unexpected(pair.error());
    // Packs both results into one object, because with_recovery carries a single JSON value.
    return Json{{"initialize", std::move(pair->first)}, {"tools", std::move(pair->second)}};
  });
  if (!result) return std::unexpected(result.error());
  if (raw) {
    cli::out(json::to_pretty(*result));
    return {};
  }
  // This member is the whole `tools/list` result, whose own `tools` array is what tool_names
  // reads.
  const auto names = tool_names((*result)["tools"]);
  std::string joined;
  // The names come from the server and are escaped before they reach the terminal. Names a and b
  // join as "a, b".
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + text::escaped(name);
  cli::out("initialize:\n" + json::to_pretty((*result)["initialize"]));
  cli::out("tools (" + std::to_string(names.size()) + "): " + joined + "\n");
  return {};
}

void remember_local_from_tool_result(const Json& result, const std::optional<std::string>& document_id) {
  const Json payload = extract_payload(result);
  std::string id;
  if (document_id) {
    // A given id is final: if it is empty, the payload's id is not tried and nothing is recorded.
    id = *document_id;
  } else if (payload.is_object()) {
    if (const auto it = payload.find("document_id"); it != payload.end() && it->is_string())
      id = it->get<std::string>();
  }
  if (id.empty()) return;
  // The fallback when the answer echoes no usable handle; document d1 gets "cli-d1". A non-empty
  // echoed handle replaces it, so the record follows the session the server names.
  std::string handle = "cli-" + id;
  if (payload.is_object()) {
    const auto session = payload.find("authoring_session");
    if (session != payload.end() && session->is_object()) {
      const auto echoed = session->find("session_handle");
      if (echoed != session->end() && echoed->is_string() && !echoed->get_ref<const std::string&>().empty())
        handle = echoed->get<std::string>();
    }
  }
  // The command has done its work already; a store that cannot be written only loses this hint.
  (void)doc_sessions::remember_after_session(id, handle, "document_only", "", {"quillory"});
}

}  // namespace quillory::doc_cli
