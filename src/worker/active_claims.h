// Every claimed task is completed in the cloud exactly once, whatever ends it: its run, a refusal before
// the run, or the host quitting. The process-wide table of claims that still hold their right to complete,
// the right itself, the claim requests still in flight, the one way a completion is sent, and what a quit
// does with all of them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/run_clock.h"
#include "cloud/runtimeapi.h"

namespace quillory::worker {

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
  // Claims whose completion is on its way (their run's outcome, or a quit's failure): still in the table,
  // so that a quit waits for them, but no longer anyone else's to complete.
  std::set<ClaimKey> sending;
  // Claim requests sent and not yet answered, or answered with a task not yet in the table, each with
  // what cancels it.
  std::map<std::uint64_t, std::stop_source> claim_requests;
  std::uint64_t next_claim_request = 0;
  // A second stop signal: a completion waiting to be resent goes at once, one last time.
  bool hurry = false;
  // The quit's time for outcomes: a completion still waiting to be resent by then is given up.
  std::optional<run_clock::Deadline> outcomes_deadline;
  // a claim has left the table, a claim request has ended, or the hurry came
  std::condition_variable answered;
  std::condition_variable hurried;  // the hurry came, or the quit's deadline was set
};
// Never destroyed: a signal watcher may drain it while the process exits.
extern ActiveClaims& ACTIVE_CLAIMS;

// The locked table; a quit drains it under this guard.
struct ActiveClaimsGuard {
  std::unique_lock<std::mutex> lock;
  std::optional<std::map<ClaimKey, ActiveClaim>>& map;
};
[[nodiscard]] ActiveClaimsGuard active_claims_map();

void register_active_claim(const runtimeapi::Client& client, std::string_view runtime_id,
                           std::string_view task_id, std::string_view claim_token,
                           std::string_view document_id);

// Held by the claim loop from before its last look at the stop signal until the task its claim request
// returned, if any, is in the table: a quit meanwhile waits for it, since the cloud may grant the task
// after the quit began. The request is sent with token(): a quit that can wait no longer cancels it.
class ClaimRequestInFlight {
 public:
  ClaimRequestInFlight();
  ~ClaimRequestInFlight() { end(); }
  ClaimRequestInFlight(const ClaimRequestInFlight&) = delete;
  ClaimRequestInFlight& operator=(const ClaimRequestInFlight&) = delete;
  [[nodiscard]] std::stop_token token() const { return cancel_.get_token(); }
  void end();

 private:
  std::uint64_t id_ = 0;
  std::stop_source cancel_;
  bool ended_ = false;
};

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

// For a quit failing the open claims: the right of every claim nobody is completing yet, at once.
struct ClaimToFail {
  ActiveClaim claim;
  CompleteRight right;
};
[[nodiscard]] std::vector<ClaimToFail> take_claims_to_fail();

// Whether a quit still has claims to answer for: a claim request in flight, a claim still open, or a
// completion on its way.
[[nodiscard]] bool claims_unanswered();
// Every deadline of a quit counts the time the process could act (base/run_clock.h): a quit stopped
// meanwhile (a frozen unit, a debugger) has, once resumed, the rest of its time for what arrived, rather
// than giving up at once what it waits for.

// Waits until no claim request is in flight any more, at most until `deadline` and not past a second stop
// signal; false when one still was, and then those still in flight are cancelled: the quit cannot wait for
// them, and the process may end before the cloud answers (a task it grants then is granted to nobody).
bool wait_for_claim_requests(const run_clock::Deadline& deadline);
// The same wait on a thread of its own, for a quit whose claim loop is itself held by its claim request
// (the `worker` command's): the request in flight is cancelled at `deadline` or at a second stop signal.
void give_up_claim_requests_at(const run_clock::Deadline& deadline);
// Waits until no completion is on its way any more, at most until `deadline`; false when one still is.
// While this process carries its own refresh of the sign-in to its end, which the process ends only after,
// it waits on until that refresh is stored and the outcomes that waited for it have had their last send,
// within the refresh's bound.
bool wait_for_completions(const run_clock::Deadline& deadline);
// A second stop signal (true): completions waiting to be resent go at once, one last time, and the claim
// requests in flight are given up, so that the quit ends sooner; a new stop signal's owner clears it, and
// the quit's deadline with it.
void hurry_completions(bool hurry);
// A quit began: completions still waiting to be resent are given up in time for a last send by
// `deadline` (one with a newer sign-in stored by then goes once more), each saying so; those waiting for a
// refresh this process carries to its end wait for it, within its bound.
// The earliest deadline of the quits under way holds; a new claim loop clears it.
void give_up_completions_at(const run_clock::Deadline& deadline);
void clear_completions_deadline();
// Whether a second stop signal has come: every wait of the quit is cut short.
[[nodiscard]] bool quit_hurried();
// Waits for a second stop signal until `deadline`; true when one has come.
[[nodiscard]] bool await_hurry(std::chrono::steady_clock::time_point deadline);

// Given the token just refused: the client of the newest sign-in (which may still be that token), reloaded
// unless another sender already replaced it; nothing once signed out.
using ReloadClient = std::function<std::optional<runtimeapi::Client>(std::string_view refused_token)>;

// The one way a claim is completed, by its run and by a quit alike. Resent after a passing fault
// (transport, 429, 5xx) up to 3 times, 1, 2 and 4 s apart (at once, once more, after a hurry). After a 401
// or 403, `on_auth_failure` is asked each time: a newer token is tried at once (up to 20 times), and
// without one the outcome goes again as soon as any program stores a newer sign-in, else after pauses
// that grow to outcome_limits::LONGEST_PAUSE, a pause lasting while a program that runs refreshes the
// sign-in; for outcome_limits::SIGN_IN_REFUSED and then for as long as some program holds a refresh of
// it. It ends when the cloud takes it or refuses it for another reason, at a sign-out, at the quit's
// deadline (after one last send when a newer sign-in is stored by then) or past the hurry's one last
// send; each end that gives up an outcome refused for its sign-in is logged.
[[nodiscard]] std::expected<runtimeapi::Task, runtimeapi::RuntimeError> complete_claim(
    const CompleteRight& right, const runtimeapi::Client& client, std::string_view runtime_id,
    std::string_view status, const nlohmann::json& result, std::string_view error,
    const ReloadClient& on_auth_failure = {});

// Completes the task as failed unless its right is already gone; writes one line when that fails.
void fail_claimed_task(const runtimeapi::Client& client, std::string_view task_id,
                       std::string_view runtime_id, std::string_view claim_token,
                       std::string_view document_id, std::string_view message,
                       const ReloadClient& on_auth_failure = {});

// What the cloud is told of a task the host's quit ends.
inline constexpr std::string_view QUIT_FAILURE = "cancelled: runtime shutting down";

// What every quit does with the claims of this process: fails each claim still open as QUIT_FAILURE with
// the claim's own credentials, several at once, each resent as every completion is (its run finds no
// right to complete from the moment it is taken); waits for the claim requests still in flight and fails
// what they returned too; then waits until no completion is on its way any more (a run's outcome
// included). All at most until `deadline` (without one: the quit's outcomes bound from now). Quits that
// run at once share the claims, and each returns only when all are out, so the process may end when the
// first returns.
void fail_open_claims_and_wait(const run_clock::Deadline& deadline);
void fail_open_claims_and_wait();

}  // namespace quillory::worker
