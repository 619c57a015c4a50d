// How the document commands reach the cloud's MCP endpoint with the user's own sign-in: a usable
// session, one attempt per fresh client (handshake, then the operation), one recovery from an
// authorization failure, and the printing of a tool's answer. After a document update or publication the
// document's session is recorded in the store the worker plans from.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/doc_cli_flags.h"
#include "cloud/mcp.h"
#include "state/config.h"

namespace quillory::doc_cli {

// The loaded state with a usable access token, merged back into the stored state.
[[nodiscard]] Expected<config::State> ready_state();

// One operation on a client whose handshake has been made.
using McpOperation = std::function<Expected<nlohmann::json>(const mcp::Client&)>;
// Handshake, then the operation, on the same client.
[[nodiscard]] Expected<nlohmann::json> with_mcp_session(const mcp::Client& client,
                                                        const McpOperation& operation);
// A `tools/call` of the tool; its result.
[[nodiscard]] Expected<nlohmann::json> with_mcp_tool(const mcp::Client& client, std::string_view tool,
                                                     const nlohmann::json& arguments);
[[nodiscard]] Expected<nlohmann::json> cmd_tools(const mcp::Client& client);
// The handshake's result and the `tools/list` result.
[[nodiscard]] Expected<std::pair<nlohmann::json, nlohmann::json>> cmd_whoami(const mcp::Client& client);

// Runs `attempt` with the ready state; after a 401 once more with a token stored meanwhile by another
// process, else after one forced refresh.
[[nodiscard]] Expected<nlohmann::json> with_recovery(
    const std::function<Expected<nlohmann::json>(const config::State&)>& attempt);

[[nodiscard]] bool is_unauthorized(std::string_view error);
// structuredContent, else the first text item (as JSON when it parses), else the whole result.
[[nodiscard]] nlohmann::json extract_payload(const nlohmann::json& result);
// Pretty JSON on standard output: the whole result with `raw`, else its payload.
void print_tool_result(const nlohmann::json& result, bool raw);
// The string `name` of each item of `tools`, in order.
[[nodiscard]] std::vector<std::string> tool_names(const nlohmann::json& tools_list);

// Calls the tool with recovery and prints the answer; an `isError` answer goes to standard error and
// fails the command.
[[nodiscard]] Expected<nlohmann::json> call_named_result(std::string_view tool,
                                                         const nlohmann::json& arguments, bool raw);
[[nodiscard]] cli::Result call_named(std::string_view tool, const nlohmann::json& arguments, bool raw);
[[nodiscard]] cli::Result run_tools(bool raw);
[[nodiscard]] cli::Result run_whoami(bool raw);

// Records the document's session after a successful update or publication; `document_id` absent takes
// the payload's. Failures are ignored.
void remember_local_from_tool_result(const nlohmann::json& result,
                                     const std::optional<std::string>& document_id);

}  // namespace quillory::doc_cli
