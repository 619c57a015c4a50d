// A blocking client of the Agent Client Protocol: JSON-RPC 2.0, one compact JSON object per line, over the
// standard streams of one agent process that this client starts in a process group of its own.
//
// The transport (start, call, write, close, kill) runs two threads per client: one reads the agent's
// standard output and sorts each line into a response for a waiting call, a notification for the update
// callback and the reply text, or a request from the agent, which it answers itself (permission requests
// through the execution policy, everything else refused); the other drains standard error. On top of it sit
// the session operations (handshake, session/new, configuration options, prompt), the task MCP scope
// binding that ties the injected MCP server to one claimed task, and the probes that check an agent command
// without a task. Every operation blocks its caller and has a deadline; nothing waits for ever on an agent.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/process.h"

namespace quillory::execution_policy {
struct ExecutionPolicy;
}  // namespace quillory::execution_policy

namespace quillory::acp {

using EnvPair = std::pair<std::string, std::string>;  // name, value
using EnvPairs = std::vector<EnvPair>;
using Argv = std::vector<std::string>;
using Timeout = std::chrono::milliseconds;

// Now plus the limit (negative counts as none; ten years at most, so the clock never overflows).
[[nodiscard]] std::chrono::steady_clock::time_point deadline_after(Timeout timeout);
using PolicyPtr = std::shared_ptr<const execution_policy::ExecutionPolicy>;

// ASCII letters in lower case, every other byte as it is: how permission option ids and MCP server names
// are compared.
[[nodiscard]] std::string ascii_lower(std::string_view s);

// Started when a caller passes an empty command line to the transport.
inline const Argv DEFAULT_GROK_COMMAND{"grok", "agent", "--no-leader", "stdio"};

struct AcpError {
  enum class Kind : std::uint8_t { Message, Io, Json, Timeout, Cancelled };
  Kind kind = Kind::Message;
  std::string detail;  // the message, or the system's / JSON writer's description

  static AcpError message(std::string text) { return {Kind::Message, std::move(text)}; }
  static AcpError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AcpError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static AcpError timeout() { return {Kind::Timeout, {}}; }
  static AcpError cancelled() { return {Kind::Cancelled, {}}; }

  // The message itself, "io: {}", "json: {}", "timeout" or "cancelled".
  [[nodiscard]] std::string text() const;
};

template <class T>
using Result = std::expected<T, AcpError>;

// ---- messages ----

struct RpcError {
  nlohmann::json code;  // kept as sent; null when absent
  std::string message;
};

// One message as read from the agent. Absent and null members are both nullopt.
struct RpcMsg {
  std::optional<nlohmann::json> id;
  std::optional<std::string> method;
  std::optional<nlohmann::json> params;
  std::optional<nlohmann::json> result;
  std::optional<RpcError> error;
};

json::Status json_read(json::Reader& r, const json::Node& n, RpcError& out);
json::Status json_read(json::Reader& r, const json::Node& n, RpcMsg& out);

// One line of the agent's output, already split off at "\n": white space at the ends is trimmed; nullopt
// for a blank line and for anything that is not exactly one readable message object (a repeated member,
// a `method` that is not a string, an `error` that is not an object, trailing text).
[[nodiscard]] std::optional<RpcMsg> parse_rpc_line(std::string_view line);

// ---- reply text ----

// The most reply text kept for one prompt; an agent must not be able to grow our memory without end.
inline constexpr std::size_t MAX_REPLY_TEXT = std::size_t{16} << 20;

// The agent's reply text of the prompt in progress: message chunks since the last tool call or thought.
struct AgentTextBuf {
  std::string text;
  bool tool_seen = false;
  bool dropping = false;  // a chunk did not fit: the rest of this text is dropped
  bool told = false;      // the one log line of this prompt about dropped text is written

  // Appends, up to MAX_REPLY_TEXT; the first chunk that does not fit and all after it are dropped, with
  // one line on standard error per prompt.
  void push_chunk(std::string_view chunk);
};

// Feeds one `session/update` notification's params into the buffer (the caller holds the buffer's lock).
void collect_agent_text(AgentTextBuf& buf, const nlohmann::json& params);

// ---- MCP servers and the task scope binding ----

struct McpHeader {
  std::string name;
  std::string value;
};

struct McpServer {
  std::string type;  // "http"
  std::string name;
  std::string url;
  std::vector<McpHeader> headers;  // omitted from the JSON when empty
};

// Keys in the order type, name, url, headers (and name, value); on the wire the session/new params are
// written with sorted keys like every message.
[[nodiscard]] nlohmann::ordered_json to_json(const McpHeader& header);
[[nodiscard]] nlohmann::ordered_json to_json(const McpServer& server);

// Ties one turn's injected MCP server to its claim, so that the agent side can prove it uses exactly the
// server the host gave it and no project or global MCP configuration of its own.
struct McpScopeBinding {
  std::string claim_id;                // trimmed
  std::string credential_fingerprint;  // "sha256:" + hex digest of the credential
  std::string host_nonce;              // "nonce:" + hex digest; fresh for every binding

  [[nodiscard]] static McpScopeBinding for_claim(std::string_view claim_id, std::string_view credential);
};

// The server "quillory" of a task turn: the MCP endpoint with the task credential and the binding carried
// in the six headers Authorization, MCP-Protocol-Version, X-Quillory-MCP-Provenance,
// X-Quillory-Credential-Fingerprint, X-Quillory-Host-Nonce and X-Quillory-Claim-ID.
[[nodiscard]] McpServer task_mcp_server(std::string url, std::string_view credential,
                                        const McpScopeBinding& binding);

// ---- configuration options and models ----

struct ConfigOption {
  std::string id;
  std::string category;
  std::string current_value;
  std::vector<std::string> values;  // offered values; empty means any value is accepted

  bool operator==(const ConfigOption&) const = default;
};

// The readable entries of `configOptions` in the value, in order (empty when there is none).
[[nodiscard]] std::vector<ConfigOption> config_options(const nlohmann::json& value);

struct ApplyOutcome {
  enum class Kind : std::uint8_t { Changed, NothingRequested, NotOffered, AlreadySet };
  Kind kind = Kind::NothingRequested;
  std::string previous;  // Changed: the value before
  std::string value;     // Changed: the new value; AlreadySet: the value in force

  static ApplyOutcome changed(std::string previous, std::string value) {
    return {Kind::Changed, std::move(previous), std::move(value)};
  }
  static ApplyOutcome nothing_requested() { return {Kind::NothingRequested, {}, {}}; }
  static ApplyOutcome not_offered() { return {Kind::NotOffered, {}, {}}; }
  static ApplyOutcome already_set(std::string value) { return {Kind::AlreadySet, {}, std::move(value)}; }
  bool operator==(const ApplyOutcome&) const = default;
};

// A change that must be sent: the matched option's id and the value it has now.
struct OptionChange {
  std::string option_id;
  std::string current_value;
  bool operator==(const OptionChange&) const = default;
};

struct OptionRefusal {
  std::string text;
  bool operator==(const OptionRefusal&) const = default;
};

using OptionPlan = std::variant<ApplyOutcome, OptionChange, OptionRefusal>;

// The option is found by category first, then by id. The request is trimmed before every comparison.
[[nodiscard]] OptionPlan plan_option_change(const std::vector<ConfigOption>& options,
                                            std::string_view category, std::string_view option_id,
                                            std::string_view requested);

[[nodiscard]] std::optional<std::string> reported_model(const nlohmann::json& value);
[[nodiscard]] std::vector<std::string> advertised_models(const nlohmann::json& value);

struct ModelProbe {
  Argv command;
  EnvPairs env;
  std::string requested_model;
  std::optional<std::string> reported_model;
  std::vector<std::string> advertised_models;
};

// nullopt when the agent runs the requested model (or nothing was requested, or it reports none); else
// the text that says which model it runs instead.
[[nodiscard]] std::optional<std::string> verify_model(const ModelProbe& probe);

struct PromptResult {
  std::string stop_reason;  // empty when the result has no string stopReason
  std::string text;
  nlohmann::json raw;
};

struct NewSession {
  std::string session_id;
  nlohmann::json result;
};

// ---- requests from the agent ----

// The allow-once choice among the agent's permission options, or the outcome "cancelled" when it offers
// none; never a choice that lasts longer than this one tool call.
[[nodiscard]] nlohmann::json reply_permission_allow_once_only(const std::optional<nlohmann::json>& params);

// The response to one request from the agent, or nullopt when it must not be answered (an id that is not
// an integer). Permission requests are decided by the policy when there is one.
[[nodiscard]] std::optional<nlohmann::json> answer_server_request(
    const RpcMsg& request, const execution_policy::ExecutionPolicy* policy);

// ---- the launcher ----

// An agent started through the launcher (quillory-agent-confine --launch): its child, leading a session
// and process group of its own. Nothing the agent starts outlives it, and it ends with the launcher's
// parent thread, or with this process killed.
struct Launched {
  process::Child launcher;
  pid_t agent = 0;
  fd::Fd agent_pidfd{};  // none when the agent ended before it could be had
};
// `agent` started with `executable` (its program found already) through the launcher, with the agent's
// own streams, environment and descriptors. A failure is the reason alone, as "start agent {}: {}" shows.
[[nodiscard]] std::expected<Launched, std::string> launch_agent(const process::Command& agent,
                                                                const std::filesystem::path& executable);
// The launcher's program and how long its first word (the agent's pid, or why it did not start) is
// waited for.
struct Launcher {
  std::filesystem::path program;
  std::chrono::milliseconds answer_limit;
};
// Tests put a launcher of their own in the built-in one's place; nullopt restores it.
void set_launcher_for_tests(std::optional<Launcher> launcher);

// ---- the client ----

using UpdateCallback = std::function<void(const std::string& method, const nlohmann::json& params)>;

// What of an agent's standard error is kept: its end only, as much as says why it stopped.
inline constexpr std::size_t STDERR_TAIL_BYTES = 4096;
inline constexpr std::size_t STDERR_TAIL_LINES = 4;

class Client {
 public:
  // With a policy the agent sees exactly `env` (later pairs win); without one it inherits this process's
  // environment with `env` added on top. An empty command starts DEFAULT_GROK_COMMAND. `pass`: descriptors
  // the command expects at fixed numbers (a restricted run's places).
  [[nodiscard]] static Result<Client> start_with_env_and_policy(
      const Argv& command, const EnvPairs& env, PolicyPtr policy,
      const std::vector<process::PassedFd>& pass = {});
  [[nodiscard]] static Result<Client> start_with_env(const Argv& command, const EnvPairs& env);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();  // closes

  // The agent's process id, which is also its process group and session id; 0 when there is none.
  [[nodiscard]] std::uint32_t pid() const;

  // Sends a request and waits up to `timeout`, writing included, for its response's result.
  [[nodiscard]] Result<nlohmann::json> call(std::string_view method, nlohmann::json params, Timeout timeout);
  [[nodiscard]] Result<nlohmann::json> call_until(std::string_view method, nlohmann::json params,
                                                  std::chrono::steady_clock::time_point deadline);
  // One message as one line, given up with "timeout" when the agent has not taken it in time (the line
  // may then be cut short: close the client).
  [[nodiscard]] Result<void> write(const nlohmann::json& message, Timeout timeout);
  [[nodiscard]] Result<void> write_until(const nlohmann::json& message,
                                         std::chrono::steady_clock::time_point deadline);
  // Ends the agent process group and fails every waiting call with its method and "cancelled", as in
  // "acp session/prompt: cancelled" (an agent whose output ended first has failed them with "eof"); a call
  // made afterwards fails with "acp client closed". Only the first call acts; it never waits on the agent
  // (a write stuck on a full pipe is abandoned).
  void close();
  // SIGTERM to the group now, SIGKILL 100 ms later when the process is still there; the process is
  // signalled through a pidfd, so its id reused meanwhile is never hit. Needs no client, so a watchdog can
  // end an agent whose client lives on another thread. 0 does nothing.
  static void kill_pid(std::uint32_t pid);

  // The last lines (at most STDERR_TAIL_LINES, blank ones left out, in order) the agent wrote on its
  // standard error, which under a restricted run is bubblewrap's too: why an agent that never answered did
  // not start. Waits up to `wait` for the agent's standard error to end, so that its last words are in.
  [[nodiscard]] std::vector<std::string> stderr_tail(std::chrono::milliseconds wait) const;

  // Decides the agent's permission requests from now on (nullptr: the allow-once selection). Does not
  // change the environment the agent was started with.
  void set_policy(PolicyPtr policy);
  // Runs on the reader thread for every notification, in arrival order, with no lock held.
  void set_on_update(UpdateCallback callback);

  // ---- session operations ----
  [[nodiscard]] Result<nlohmann::json> initialize(Timeout timeout);
  [[nodiscard]] Result<NewSession> new_session(std::string_view cwd, const std::vector<McpServer>& servers,
                                               Timeout timeout);
  // For an unattended task turn: asks the agent to load none of the user's own setting sources.
  [[nodiscard]] Result<NewSession> new_task_session(std::string_view cwd,
                                                    const std::vector<McpServer>& servers, Timeout timeout);
  [[nodiscard]] Result<NewSession> new_session_with_meta(std::string_view cwd,
                                                         const std::vector<McpServer>& servers,
                                                         std::optional<nlohmann::json> meta, Timeout timeout);
  [[nodiscard]] static nlohmann::json task_session_meta();
  [[nodiscard]] Result<nlohmann::json> set_config_option(std::string_view session_id,
                                                         std::string_view option_id, std::string_view value,
                                                         Timeout timeout);
  // Sets one option and checks the agent's echo; `options` is replaced by the echoed list once the agent
  // has answered with one.
  [[nodiscard]] Result<ApplyOutcome> apply_session_option(std::string_view session_id,
                                                          std::vector<ConfigOption>& options,
                                                          std::string_view category,
                                                          std::string_view option_id,
                                                          std::string_view requested, Timeout timeout);
  [[nodiscard]] Result<PromptResult> prompt(std::string_view session_id, std::string_view text,
                                            Timeout timeout);

  // ---- task MCP scope ----
  // Whether the initialize result declares HTTP MCP and, when it declares scope attestation at all, the
  // expected provenance ("trusted_wrapper" when set, else "pinned_adapter").
  [[nodiscard]] static bool trusted_task_mcp_capability(const nlohmann::json& initialize_result,
                                                        bool trusted_wrapper);
  // true: the agent attested exactly the injected servers; false: it attested nothing (allowed while
  // require_mcp_attestation is off); an error: the refusal.
  [[nodiscard]] static std::expected<bool, std::string> validate_session_mcp_scope(
      const nlohmann::json& new_session_result, const std::vector<McpServer>& injected,
      const McpScopeBinding& binding);

  struct Shared;  // the pieces the reader thread shares with the client

 private:
  Client(process::Child child, std::shared_ptr<Shared> shared);
  void reset_text();
  [[nodiscard]] AgentTextBuf text_snapshot() const;
  // To the agent's process group and the agent.
  void signal_agent(int signal);

  std::unique_ptr<process::Child> child_;
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
  std::thread drain_;
  std::uint32_t pid_ = 0;
  // Through the launcher: the agent is its child, not ours, and signalled through this descriptor.
  bool launched_ = false;
  fd::Fd agent_pidfd_{};
};

// Empties the table of waiting calls; each fails with "acp {method}: Null {text}".
void fail_pending(Client::Shared& shared, std::string_view text);

// ---- probes ----

// The extra environment an agent command needs (the adapter's spawn environment, which agent discovery
// knows); the probes ask it for their command line.
using SpawnEnvLookup = std::function<EnvPairs(const Argv& command)>;

// Start, initialize, close: does the command speak ACP? An empty command is refused, never defaulted.
[[nodiscard]] Result<nlohmann::json> probe_initialize_with_env(const Argv& command, const EnvPairs& env,
                                                               Timeout timeout);
[[nodiscard]] Result<nlohmann::json> probe_initialize(const Argv& command, Timeout timeout,
                                                      const SpawnEnvLookup& spawn_env);
[[nodiscard]] Result<void> probe_reachable_with_env(const Argv& command, const EnvPairs& env,
                                                    Timeout timeout);
[[nodiscard]] Result<void> probe_reachable(const Argv& command, Timeout timeout,
                                           const SpawnEnvLookup& spawn_env);

// One whole turn against an MCP endpoint: initialize, session/new with the server "quillory", one prompt
// (a default text when `prompt` is empty or absent). Permission requests are decided by a policy whose
// only root is the working directory. Prints nothing; the agent is gone when it returns.
inline constexpr std::string_view DEFAULT_PROBE_PROMPT =
    "Using the Quillory MCP server named quillory, call list_documents with limit 3 and view my. Reply with "
    "only document titles and slugs. Do not edit files.";
[[nodiscard]] Result<PromptResult> run_probe(const Argv& command, std::string_view cwd,
                                             std::string_view mcp_url, std::string_view token,
                                             const std::optional<std::string>& prompt,
                                             const SpawnEnvLookup& spawn_env);

}  // namespace quillory::acp

namespace quillory::execution_policy {
// The permission result for one request under a policy: cancelled when the policy refuses, else the
// allow-once selection.
[[nodiscard]] nlohmann::json reply_permission_with_policy(const ExecutionPolicy& policy,
                                                          const std::optional<nlohmann::json>& params);
}  // namespace quillory::execution_policy
