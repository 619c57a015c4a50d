// Carrying one claimed task from the claim to its single completion: the table of active claims and the
// right to complete, the result record, presence heartbeats, credential reload, and the run itself.
#pragma once
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/runtimeapi.h"
#include "worker/doc_sessions.h"
#include "worker/stop_signal.h"
#include "worker/task_protocol.h"
#include "worker/worker_acp.h"

namespace quillory::worker {

// ---- active claims ----

struct ActiveClaim {
  std::string base_url;
  std::string access_token;
  std::string task_id;
  std::string claim_token;
  std::string runtime_id;
  std::string document_id;
};

// Keyed by task id and claim token, so a task re-issued to this runtime holds a right of its own.
using ClaimKey = std::pair<std::string, std::string>;
struct ActiveClaims {
  std::mutex mutex;
  std::optional<std::map<ClaimKey, ActiveClaim>> map;
  // Claims whose failure a stop is sending: still in the table, so a stop that comes later waits for them,
  // but no longer their tasks' to complete.
  std::set<ClaimKey> failing;
  std::condition_variable settled;  // a failing claim has left the table
};
// Never destroyed: a signal watcher may drain it while the process exits.
extern ActiveClaims& ACTIVE_CLAIMS;

// The locked table; the host's quit path drains it under this guard.
struct ActiveClaimsGuard {
  std::unique_lock<std::mutex> lock;
  std::optional<std::map<ClaimKey, ActiveClaim>>& map;
};
[[nodiscard]] ActiveClaimsGuard active_claims_map();

void register_active_claim(const runtimeapi::Client& client, std::string_view runtime_id,
                           std::string_view task_id, std::string_view claim_token,
                           std::string_view document_id);
// True for exactly one caller per registered claim.
[[nodiscard]] bool take_complete_right(std::string_view task_id, std::string_view claim_token);
// For a stop failing the open claims: marks one claim no stop is failing yet as failing and gives it
// (nothing once none is left). Its task can no longer take its right; the claim stays in the table until
// `failed_claim_sent` says its failure was sent or given up.
[[nodiscard]] std::optional<ActiveClaim> take_claim_to_fail();
void failed_claim_sent(const ActiveClaim& claim);
// Waits until no stop is sending a failure any more, at most `limit`; false when one still is.
bool wait_while_claims_are_failing(std::chrono::milliseconds limit);
// The longest one failure may take: a completion refused for its retired token, the reload, and the
// completion again, each within the HTTP client's 60 s.
inline constexpr std::chrono::seconds CLAIM_FAILURE_LIMIT{150};

// Completes the task as failed unless its right is already gone; writes one line when that fails. The
// completion is resent as complete_with_retries does, `on_auth_failure` giving the reloaded client.
void fail_claimed_task(const runtimeapi::Client& client, std::string_view task_id,
                       std::string_view runtime_id, std::string_view claim_token,
                       std::string_view document_id, std::string_view message,
                       const std::function<std::optional<runtimeapi::Client>()>& on_auth_failure = {});
// A completion whose right the caller holds: resent after a passing fault (transport, 429, 5xx) up to 3
// times, 1, 2 and 4 s apart. `on_auth_failure` may give a client with reloaded credentials, tried once.
[[nodiscard]] std::expected<runtimeapi::Task, runtimeapi::RuntimeError> complete_with_retries(
    const runtimeapi::Client& client, std::string_view task_id, std::string_view runtime_id,
    std::string_view claim_token, std::string_view status, const nlohmann::json& result,
    std::string_view error, const std::function<std::optional<runtimeapi::Client>()>& on_auth_failure = {});

// ---- result record ----

struct RecordInputs {
  task_protocol::TaskKind kind;
  const runtimeapi::Task* task = nullptr;
  std::string reply;
  std::optional<std::string> summary;
  std::optional<std::string> version;
  bool updated = false;
  std::string depth;
  std::string session_handle;
  std::string stop_reason;
  std::vector<std::string> tools;
};
[[nodiscard]] std::string headline_for(task_protocol::TaskKind kind, std::string_view reply, bool updated);
// Keys in ascending order.
[[nodiscard]] nlohmann::json task_result_record(const RecordInputs& in);
[[nodiscard]] nlohmann::json failure_record(std::string_view document_id, std::string_view message);

// ---- log redaction ----

// Runtime API paths keep all but their ids, local absolute paths and tokens are redacted, and the text is
// folded to one line.
[[nodiscard]] std::string redact_log_text(std::string_view text);

// ---- credentials ----

[[nodiscard]] bool contains_http_status_token(std::string_view text, std::string_view code);
[[nodiscard]] bool looks_like_auth_error(std::string_view text);
// Replaces all three on success; never fails towards the caller (lines on stderr instead).
void refresh_api_client(runtimeapi::Client& client, std::string& access_token, std::string& mcp_url);

// The token every run and the claim loop read; every reload updates it. Reloads run one at a time.
struct SharedCredentials {
  std::mutex mutex;
  std::string base_url;
  std::string access_token;
  std::string mcp_url;
  std::mutex reload_mutex;
};
[[nodiscard]] std::shared_ptr<SharedCredentials> make_shared_credentials(std::string base_url,
                                                                         std::string access_token,
                                                                         std::string mcp_url);
// Reloads unless another run already replaced `stale_token`; the client of the token now held.
[[nodiscard]] runtimeapi::Client reload_shared(SharedCredentials& creds, std::string_view stale_token);

// ---- presence ----

struct PresenceHb {
  enum class Kind : std::uint8_t { sent, failed, skipped, stopped };
  Kind kind = Kind::skipped;
  std::optional<runtimeapi::Runtime> runtime;
  std::optional<runtimeapi::RuntimeError> error;
};
[[nodiscard]] std::vector<std::string> session_report_ids(
    const std::vector<runtimeapi::SessionReport>& reports);
[[nodiscard]] std::optional<std::vector<agent_profiles::AgentIdentity>> published_agents();
// `cancel` abandons the requests (and what their replies would have applied) once it is requested.
[[nodiscard]] std::expected<runtimeapi::Runtime, runtimeapi::RuntimeError> heartbeat_with_sessions_cwd_prov(
    const runtimeapi::Client& client, std::string_view runtime_id, std::string_view cwd,
    const std::optional<std::vector<runtimeapi::ProvenanceReport>>& provenance, std::stop_token cancel = {});
[[nodiscard]] PresenceHb presence_heartbeat_prov(
    const StopReceiver& stop, const runtimeapi::Client& client, std::string_view runtime_id,
    std::string_view cwd, const std::optional<std::vector<runtimeapi::ProvenanceReport>>& provenance);
[[nodiscard]] PresenceHb presence_heartbeat(const StopReceiver& stop, const runtimeapi::Client& client,
                                            std::string_view runtime_id, std::string_view cwd);
void clear_cloud_presence(const runtimeapi::Client& client, std::string_view runtime_id);
void touch_local_heartbeat(bool task_active);
// Drops the liveness stamp, so that readers of the state see the worker offline at once rather than
// for the rest of the stamp's 45 s.
void clear_local_heartbeat();

// ---- one run ----

struct RunInputs {
  runtimeapi::Task task;
  runtimeapi::Client client;
  std::string runtime_id;
  std::vector<std::string> default_agent_command;
  std::string worker_dir;
  std::string mcp_url;
  std::chrono::nanoseconds idle_limit = std::chrono::seconds(300);
  StopReceiver stop;
  // The token holder shared with the claim loop; absent: the client's token, no reload.
  std::shared_ptr<SharedCredentials> credentials;
};

// Nothing when the task was completed as "completed"; otherwise the error text.
[[nodiscard]] std::optional<std::string> run_one(RunInputs in);

// For tests: run_one calls `hook` as it enters each stage below, so a test can throw there as a library
// deep below the run might. An empty function removes the hook.
enum class RunStage : std::uint8_t {
  resolving_profile,  // inside the profile resolution of a task that names an agent
  holding_roots,      // past the root locks, the policy, the start and the live report
};
using RunStageHook = std::function<void(RunStage)>;
void set_run_stage_hook_for_tests(RunStageHook hook);

}  // namespace quillory::worker
