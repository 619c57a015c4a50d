// The task worker's claim loop: presence heartbeats every turn, claiming queued tasks with back-off,
// reserving each task's document on this runtime, running up to a limit of tasks at once, reloading
// credentials after authentication failures, and on a stop winding every open claim down exactly once
// before the runtime goes offline (a task that a claim in flight returns during the stop is failed at
// once, not started). Also turning SIGTERM, SIGINT and SIGHUP into the worker's stop signal; what every
// quit does with the claims still open is in active_claims.h.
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
#include "worker/active_claims.h"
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

// Documents with a turn in flight on this runtime, from the claim until the turn's outcome has reached the
// cloud or been given up: writers (update, create) hold a document alone, readers (answer, chat) share it.
// Not locked itself: the loop and its tasks share it under one mutex.
class DocumentInFlight {
 public:
  [[nodiscard]] bool try_acquire(std::string_view document_id, bool exclusive);
  // The turn is over and only its outcome is left to send: the document stays reserved, but no longer
  // counts in len(), so that other documents go on meanwhile. Its release then says `turn_was_over`.
  void turn_over();
  void release(std::string_view document_id, bool exclusive, bool turn_was_over = false);
  // The reservations whose turn is not over yet.
  [[nodiscard]] std::size_t len() const;

 private:
  std::set<std::string, std::less<>> exclusive_;
  std::map<std::string, std::size_t, std::less<>> shared_;
  std::size_t turns_over_ = 0;
};

// Runs until a stop is requested (or, with `once`, its one task has ended); the error text otherwise.
// The caller keeps the stop signal's sender alive until this returns.
[[nodiscard]] std::expected<void, std::string> run(Options options, StopReceiver stop);

// True when a stop is requested: at once when the signal already holds true, else when it changes to
// true within `duration`.
[[nodiscard]] bool wait_or_cancel(std::chrono::nanoseconds duration, StopReceiver& stop);
// Twice the duration, between 1 s and 30 s.
[[nodiscard]] std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds duration);

// Points SIGTERM, SIGINT and SIGHUP, taken by the process's signal watcher (process::take_stop_signals,
// which this also makes sure of), at `sender`: the first signal sends true (the orderly stop), the second
// fails the open claims at once, has completions waiting to be resent go at once, and sends the
// going-offline heartbeat (within the quit's bound), a third ends the process as the signal would. A later
// call points the signals at its own sender. The thread keeps only a weak hold on the sender: signals after
// the sender is gone do nothing but the above.
void stop_on_signals(const StopSender& sender);

// For tests: every wait_or_cancel first asks `hook` with its duration; a value is taken as the wait's
// result without waiting. An empty function removes the hook.
using WaitHook = std::function<std::optional<bool>(std::chrono::nanoseconds)>;
void set_wait_hook_for_tests(WaitHook hook);

}  // namespace quillory::worker
