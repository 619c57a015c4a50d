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
  // Claims whose completion is on its way (their run's outcome, or a stop's failure): still in the table,
  // so that a quit waits for them, but no longer anyone else's to complete.
  std::set<ClaimKey> sending;
  // A second stop signal: a completion waiting to be resent goes at once, one last time.
  bool hurry = false;
  std::condition_variable settled;  // a claim has left the table, or the hurry came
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

struct ClaimToFail;

// The one right to complete a claim, held while its completion is on its way; the claim leaves the table
// when the right is dropped. Empty when someone else holds or held it.
class CompleteRight {
 public:
  CompleteRight() = default;
  CompleteRight(CompleteRight&& other) noexcept;
  CompleteRight& operator=(CompleteRight&& other) noexcept;
  CompleteRight(const CompleteRight&) = delete;
  CompleteRight& operator=(const CompleteRight&) = delete;
  ~CompleteRight();
  explicit operator bool() const { return key_.has_value(); }
  [[nodiscard]] const std::string& task_id() const { return key_->first; }
  [[nodiscard]] const std::string& claim_token() const { return key_->second; }

 private:
  friend CompleteRight take_complete_right(std::string_view, std::string_view);
  friend std::vector<ClaimToFail> take_claims_to_fail();
  explicit CompleteRight(ClaimKey key) : key_(std::move(key)) {}
  void release();
  std::optional<ClaimKey> key_;
};
// Held by exactly one caller per registered claim.
[[nodiscard]] CompleteRight take_complete_right(std::string_view task_id, std::string_view claim_token);

// For a stop failing the open claims: the right of every claim nobody is completing yet, at once.
struct ClaimToFail {
  ActiveClaim claim;
  CompleteRight right;
};
[[nodiscard]] std::vector<ClaimToFail> take_claims_to_fail();

// Whether the table holds any claim: one still open, or one whose completion is on its way.
[[nodiscard]] bool claims_pending();
// Waits until no completion is on its way any more, at most until `deadline`; false when one still is.
bool wait_for_completions(std::chrono::steady_clock::time_point deadline);
// A second stop signal (true): completions waiting to be resent go at once, one last time, so that the
// quit ends sooner; a new stop signal's owner clears it.
void hurry_completions(bool hurry);

using ReloadClient = std::function<std::optional<runtimeapi::Client>()>;

// The one way a claim is completed, by its run and by a stop alike. Resent after a passing fault
// (transport, 429, 5xx) up to 3 times, 1, 2 and 4 s apart (at once, once more, after a hurry);
// `on_auth_failure` may give a client with reloaded credentials, tried once after a 401 or 403.
[[nodiscard]] std::expected<runtimeapi::Task, runtimeapi::RuntimeError> complete_claim(
    const CompleteRight& right, const runtimeapi::Client& client, std::string_view runtime_id,
    std::string_view status, const nlohmann::json& result, std::string_view error,
    const ReloadClient& on_auth_failure = {});

// Completes the task as failed unless its right is already gone; writes one line when that fails.
void fail_claimed_task(const runtimeapi::Client& client, std::string_view task_id,
                       std::string_view runtime_id, std::string_view claim_token,
                       std::string_view document_id, std::string_view message,
                       const ReloadClient& on_auth_failure = {});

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
