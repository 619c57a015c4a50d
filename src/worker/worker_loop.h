// The task worker's claim loop: presence heartbeats every turn, claiming queued tasks with back-off,
// reserving each task's document on this runtime, running up to a limit of tasks at once, reloading
// credentials after authentication failures, and on a stop winding every open claim down exactly once
// before the runtime goes offline. Also the two stop paths every host shares: failing whatever claims are
// still open, and turning SIGTERM, SIGINT and SIGHUP into the worker's stop signal.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/runtimeapi.h"
#include "worker/stop_signal.h"

namespace quillory::worker {

struct Options {
  runtimeapi::Client api;  // only its base URL is used
  std::string runtime_id;
  std::vector<std::string> acp_cmd;  // empty: resolved from the state
  std::string cwd;                   // empty: the process's current directory
  std::string access_token;
  std::string mcp_url;                   // empty: the base URL followed by "/mcp"
  std::chrono::nanoseconds poll{0};      // zero: 3 s
  std::chrono::nanoseconds acp_idle{0};  // zero: 300 s
  std::size_t max_tasks = 0;             // zero: no limit
  bool once = false;                     // claim one task, wait for it and end
};

// Documents with a turn in flight on this runtime: writers (update, create) hold a document alone, readers
// (answer, chat) share it. Not locked itself: the loop and its tasks share it under one mutex.
class DocumentInFlight {
 public:
  [[nodiscard]] bool try_acquire(std::string_view document_id, bool exclusive);
  void release(std::string_view document_id, bool exclusive);
  [[nodiscard]] std::size_t len() const;

 private:
  std::set<std::string, std::less<>> exclusive_;
  std::map<std::string, std::size_t, std::less<>> shared_;
};

// Runs until a stop is requested (or, with `once`, its one task has ended); the error text otherwise.
// The caller keeps the stop signal's sender alive until this returns.
[[nodiscard]] std::expected<void, std::string> run(Options options, StopReceiver stop);

// True when a stop is requested: at once when the signal already holds true, else when it changes to
// true within `duration`.
[[nodiscard]] bool wait_or_cancel(std::chrono::nanoseconds duration, StopReceiver& stop);
// Twice the duration, between 1 s and 30 s.
[[nodiscard]] std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds duration);

// The longest a quit waits, from its start, for the completions on their way: finished tasks' results
// with their resends, and the failures of the claims still open.
inline constexpr std::chrono::seconds OUTCOME_WAIT_LIMIT{15};

// Completes every claim still open in this process as failed ("cancelled: runtime shutting down") with
// the claim's own credentials, several at once, each resent as every completion is; a claim leaves the
// table once its failure is sent or given up, and its run finds no right to complete from the moment it
// is taken. Then waits until no completion is on its way any more (a run's outcome included), at most
// until `deadline` (without one: OUTCOME_WAIT_LIMIT from now). Stops that run at once share the claims,
// and each returns only when all are out, so the process may end when the first returns.
void fail_active_claim_if_any(std::chrono::steady_clock::time_point deadline);
void fail_active_claim_if_any();

// Points SIGTERM, SIGINT and SIGHUP, taken by the process's signal watcher (process::take_stop_signals,
// which this also makes sure of), at `sender`: the first signal sends true (the orderly stop), the second
// fails the open claims at once, has completions waiting to be resent go at once, and sends the
// going-offline heartbeat (at most 2 s), a third ends the process as the signal would. A later call points
// the signals at its own sender. The thread keeps only a weak hold on the sender: signals after the sender is
// gone do nothing but the above.
void stop_on_signals(const StopSender& sender);

// For tests: every wait_or_cancel first asks `hook` with its duration; a value is taken as the wait's
// result without waiting. An empty function removes the hook.
using WaitHook = std::function<std::optional<bool>(std::chrono::nanoseconds)>;
void set_wait_hook_for_tests(WaitHook hook);

}  // namespace quillory::worker
