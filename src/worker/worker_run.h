// Carrying one claimed task from the claim to its single completion: the result record, log redaction,
// credential reload, presence heartbeats and the run itself. The table of active claims and the right to
// complete are in active_claims.h.
#pragma once
#include <sys/types.h>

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
#include <tuple>
#include <vector>

#include "base/datetime.h"
#include "cloud/runtimeapi.h"
#include "worker/active_claims.h"
#include "worker/doc_sessions.h"
#include "worker/stop_signal.h"
#include "worker/task_protocol.h"
#include "worker/worker_acp.h"

namespace quillory::worker {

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
// What a reload came to: new credentials, none this time (a passing failure: the cloud, another program's
// refresh), or none because the sign-in is gone.
enum class Reload : std::uint8_t { done, failed, signed_out };
// Replaces all three on success; never fails towards the caller (lines on stderr instead).
Reload refresh_api_client(runtimeapi::Client& client, std::string& access_token, std::string& mcp_url);
// Whether some program, running or stopped, holds its turn at refreshing the sign-in: the token it gets
// may be the only one the cloud takes.
[[nodiscard]] bool sign_in_refresh_under_way();
// Whether a program that runs (not one stopped) holds its turn at refreshing the sign-in: what it stores
// is worth waiting for, up to its own bound.
[[nodiscard]] bool sign_in_refresh_running();

// Tells when a newer sign-in has been stored since it was made, by any program: it looks at the state
// file's metadata, reads the file only once it was replaced, and never asks the token store, so that it
// can look a few times a second.
class StoredSignInWatch {
 public:
  StoredSignInWatch();
  // True once for each store of another sign-in (a new expiry, client or service) since the last call.
  [[nodiscard]] bool changed();

 private:
  using FileVersion = std::tuple<dev_t, ino_t, time_t, long, off_t>;
  bool file_changed();
  std::optional<FileVersion> file_;
  std::optional<std::tuple<std::optional<datetime::Time>, std::string, std::string>> seen_;
};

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
// Reloads unless another run already replaced `stale_token`; the client of the token now held, or nothing
// when the reload found the sign-in gone.
[[nodiscard]] std::optional<runtimeapi::Client> reload_shared(SharedCredentials& creds,
                                                              std::string_view stale_token);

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
// `before_writes`, when given, runs once a reply has come and before it writes anything: a caller whose own
// write of the same store is still going on lets the request go out meanwhile and waits for the write
// there, so the reply's writes still come after its own.
[[nodiscard]] std::expected<runtimeapi::Runtime, runtimeapi::RuntimeError> heartbeat_with_sessions_cwd_prov(
    const runtimeapi::Client& client, std::string_view runtime_id, std::string_view cwd,
    const std::optional<std::vector<runtimeapi::ProvenanceReport>>& provenance, std::stop_token cancel = {},
    const std::function<void()>& before_writes = {});
[[nodiscard]] PresenceHb presence_heartbeat_prov(
    const StopReceiver& stop, const runtimeapi::Client& client, std::string_view runtime_id,
    std::string_view cwd, const std::optional<std::vector<runtimeapi::ProvenanceReport>>& provenance,
    const std::function<void()>& before_writes = {});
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
  // The claim loop put the claim in the table as its claim returned: the run must not put it there again,
  // as a quit may have completed it and taken it out meanwhile.
  bool claim_registered = false;
  // Called once the turn is over and only its outcome is left to send, which may wait long for a sign-in
  // the cloud takes: the loop's slot is free for the next task from then on, while the document stays
  // reserved until the run returns.
  std::function<void()> turn_over{};
  // Called with the right to complete held, before the outcome is sent: waits until the outcomes of the
  // earlier turns on the same document have reached the cloud or been given up.
  std::function<void()> earlier_outcomes_out{};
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
