// One task turn with a local agent over ACP, and what the worker learns while it runs.
//
// ProgressTracker turns the agent's notifications and the worker's own phase notes into short headlines
// posted to the task's progress endpoint, throttled (at most one post per 400 ms, an unchanged state at
// most every 800 ms; a change held back by the throttle is posted as soon as it allows). It remembers the
// tools the agent used and the document update it made (summary and new version id), and holds the
// last-activity stamp the idle watchdog reads. Posts leave from one poster thread per tracker through a
// one-slot mailbox (the newest waiting post wins), so they never overlap or arrive out of order and a hanging
// cloud holds at most one request per task; what they carry is scrubbed like a task result, since tool titles
// and marker text may name local paths and commands.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/acp.h"
#include "agent/execution_policy.h"
#include "agent/harness_isolation.h"
#include "cloud/runtimeapi.h"
#include "discovery/discover.h"
#include "worker/stop_signal.h"
#include "worker/task_protocol.h"

namespace quillory::worker_acp {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Gives the client of the credentials held now, so that posts made after a reload carry the new token.
using ClientSource = std::function<runtimeapi::Client()>;

struct ProgressInner {
  std::string phase;
  std::string headline;
  std::vector<std::string> tools;             // distinct, first-seen order
  std::vector<std::string> update_summaries;  // distinct, first-seen order
  std::optional<std::string> version_id;      // the newest seen
  std::chrono::steady_clock::time_point last_post;
  // A changed state the throttle held back, and the tool its note named: posted once the gap allows, so the
  // newest headline reaches the cloud even when no later note comes to carry it.
  bool held = false;
  std::optional<std::string> held_tool;
};

class ProgressTracker {
 public:
  // Copies the client (its base URL and token) and the claim the posts belong to. `clock` replaces the
  // steady clock for the throttle and the activity stamp (tests). With `current_client`, every post asks it
  // for the client instead of using the copy.
  [[nodiscard]] static std::shared_ptr<ProgressTracker> make(
      const runtimeapi::Client& client, std::string task_id, std::string runtime_id, std::string claim_token,
      task_protocol::TaskKind kind, MonotonicClock clock = {}, ClientSource current_client = {});
  ~ProgressTracker();  // closes
  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  // Records the phase and headline (and the tool, when one is named) and posts when the throttle allows.
  // Never waits for the network.
  void note(std::string_view phase, std::string_view headline, std::optional<std::string_view> tool_name);
  void touch();
  // The ACP client's notification callback: every notification counts as activity; session updates may
  // carry progress.
  void on_acp_update(const std::string& method, const nlohmann::json& params);
  // Stops posting: a waiting post is dropped and a post in flight is waited for (it is bounded by the HTTP
  // client's limits), so nothing reaches the cloud after the task's completion. Idempotent.
  void close();
  // Whether close() has begun: nothing new is posted from then on, though it may still wait for a post.
  [[nodiscard]] bool closed() const;
  // Posts wait, noted as usual, until release_posts(): the run's first presence heartbeat goes out beside
  // the agent's start, and the cloud must still see it before the first progress post.
  void hold_posts();
  void release_posts();

  [[nodiscard]] std::vector<std::string> tool_names() const;
  [[nodiscard]] std::optional<std::string> last_update_summary() const;
  [[nodiscard]] std::optional<std::string> last_update_version_id() const;
  // Steady-clock nanoseconds of the latest activity; 0 before any. A monotonic stamp keeps the idle
  // watchdog honest when the wall clock is set back or forward.
  [[nodiscard]] std::int64_t last_activity_ns() const;
  [[nodiscard]] task_protocol::TaskKind kind() const { return kind_; }

 private:
  ProgressTracker(const runtimeapi::Client& client, std::string task_id, std::string runtime_id,
                  std::string claim_token, task_protocol::TaskKind kind, MonotonicClock clock,
                  ClientSource current_client);
  std::chrono::steady_clock::time_point now() const;
  void poster_loop(std::stop_token stop);
  // The post of the stored state; `inner_` is locked by the caller, who has just set the last post.
  nlohmann::json progress_locked(std::optional<std::string_view> tool_name) const;
  // The held state's post when its time has come; otherwise nothing (and the flush re-armed if still due).
  std::optional<nlohmann::json> take_held();

  runtimeapi::Client client_;
  ClientSource current_client_;
  std::string task_id_;
  std::string runtime_id_;
  std::string claim_token_;
  task_protocol::TaskKind kind_;
  MonotonicClock clock_;
  std::atomic<std::int64_t> last_activity_{0};

  mutable std::mutex mutex_;  // guards inner_
  ProgressInner inner_;

  // The poster's mailbox: one waiting post at most.
  mutable std::mutex mailbox_mutex_;
  std::condition_variable_any mailbox_cv_;
  std::optional<nlohmann::json> mailbox_;
  std::optional<std::chrono::steady_clock::time_point> flush_at_;  // when a held state may post
  bool closed_ = false;
  bool posts_held_ = false;
  std::jthread poster_;  // last: started when everything it reads exists
};

// ---- one turn ----

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// The agent's process id once started; shared by the turn (writer) and the reaper (reader).
struct PidSlot {
  std::mutex mutex;
  std::optional<std::uint32_t> pid;
};
using PidSlotPtr = std::shared_ptr<PidSlot>;

struct TurnRequest {
  acp::Argv argv{};
  acp::EnvPairs env{};
  std::string model{};
  std::string mcp_credential{};
  std::string mcp_url{};
  std::string cwd{};
  std::string effort{};
  std::string prompt{};
  // Held for the turn: the harness home is removed, and the sandbox profile released, when the turn ends.
  std::optional<harness_isolation::IsolatedHome> harness_home{};
  // After the home: dropped before it, the wrapped command first waits for every process of a restricted
  // turn to end, so that none writes into the home while it is removed.
  execution_policy::WrappedCommand wrapped{};
  CancelFlag cancel{};
  acp::PolicyPtr policy{};
  PidSlotPtr agent_pid{};
  std::shared_ptr<ProgressTracker> tracker{};
  bool trusted_wrapper = false;
  discover::ModelMechanism mechanism = discover::ModelMechanism::none;
  std::string task_id{};  // the claim the injected MCP server is bound to
  // Called once with the session whose prompt the agent answered, before the agent is ended. Under
  // run_acp_with_progress it runs on the caller's thread while the turn's thread ends the agent, so work
  // that needs only the answer (the session record's durable write) overlaps that end instead of following
  // it.
  std::function<void(const std::string& session_id)> on_answered{};
};

struct TurnOutcome {
  acp::PromptResult prompt{};  // empty unless the prompt succeeded
  std::vector<std::string> tool_names{};
  std::string session_id{};
  std::optional<std::string> error{};
};

// The whole turn under supervision: the blocking turn on its own thread, the idle watchdog and the stop
// signal. Always yields an outcome.
[[nodiscard]] TurnOutcome run_acp_with_progress(TurnRequest request, const worker::StopReceiver& stop,
                                                std::chrono::nanoseconds idle_limit);
// The blocking turn alone (on the caller's thread).
[[nodiscard]] TurnOutcome run_turn_blocking(TurnRequest& request);

[[nodiscard]] CancelFlag acp_cancel_flag_from_watch(const worker::StopReceiver& stop);
// Sets the flag and kills the agent's process group as soon as its pid is known, waiting at most `grace`.
void cancel_and_reap_acp(std::chrono::milliseconds grace, const CancelFlag& cancel, const PidSlotPtr& slot);
void kill_acp_pid(std::uint32_t pid);
[[nodiscard]] std::expected<void, std::string> require_model_apply(const acp::ApplyOutcome& outcome,
                                                                   std::string_view label);
// "300s" for 300 seconds; a fraction keeps its milliseconds ("2.5s").
[[nodiscard]] std::string short_duration(std::chrono::nanoseconds d);

}  // namespace quillory::worker_acp
