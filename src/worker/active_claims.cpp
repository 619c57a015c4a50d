// The table of active claims, the right to complete, the claim requests in flight and the completion
// itself.
#include "worker/active_claims.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/time_limits.h"
#include "worker/worker_resolve.h"
#include "worker/worker_run.h"

namespace quillory::worker {

ActiveClaims& ACTIVE_CLAIMS = *new ActiveClaims;

ActiveClaimsGuard active_claims_map() {
  std::unique_lock lock(ACTIVE_CLAIMS.mutex);
  return ActiveClaimsGuard{std::move(lock), ACTIVE_CLAIMS.map};
}

void register_active_claim(const runtimeapi::Client& client, std::string_view runtime_id,
                           std::string_view task_id, std::string_view claim_token,
                           std::string_view document_id) {
  ActiveClaim claim{client.base(),           client.access_token(),
                    std::string(task_id),    std::string(claim_token),
                    std::string(runtime_id), std::string(document_id)};
  std::lock_guard lock(ACTIVE_CLAIMS.mutex);
  if (!ACTIVE_CLAIMS.map) ACTIVE_CLAIMS.map.emplace();
  (*ACTIVE_CLAIMS.map)[{std::string(task_id), std::string(claim_token)}] = std::move(claim);
}

ClaimRequestInFlight::ClaimRequestInFlight() {
  std::lock_guard lock(ACTIVE_CLAIMS.mutex);
  id_ = ACTIVE_CLAIMS.next_claim_request++;
  ACTIVE_CLAIMS.claim_requests.emplace(id_, cancel_);
}

void ClaimRequestInFlight::end() {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lock(ACTIVE_CLAIMS.mutex);
    ACTIVE_CLAIMS.claim_requests.erase(id_);
  }
  ACTIVE_CLAIMS.answered.notify_all();
}

CompleteRight::CompleteRight(CompleteRight&& other) noexcept
    : key_(std::exchange(other.key_, std::nullopt)) {}

CompleteRight& CompleteRight::operator=(CompleteRight&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, std::nullopt);
  }
  return *this;
}

CompleteRight::~CompleteRight() {
  release();
}

void CompleteRight::release() {
  if (!key_) return;
  {
    std::lock_guard lock(ACTIVE_CLAIMS.mutex);
    ACTIVE_CLAIMS.sending.erase(*key_);
    if (ACTIVE_CLAIMS.map) ACTIVE_CLAIMS.map->erase(*key_);
  }
  key_.reset();
  ACTIVE_CLAIMS.answered.notify_all();
}

CompleteRight take_complete_right(std::string_view task_id, std::string_view claim_token) {
  ClaimKey key{std::string(task_id), std::string(claim_token)};
  std::lock_guard lock(ACTIVE_CLAIMS.mutex);
  if (!ACTIVE_CLAIMS.map || !ACTIVE_CLAIMS.map->contains(key)) return {};
  if (!ACTIVE_CLAIMS.sending.insert(key).second) return {};
  return CompleteRight(std::move(key));
}

std::vector<ClaimToFail> take_claims_to_fail() {
  std::vector<ClaimToFail> taken;
  std::lock_guard lock(ACTIVE_CLAIMS.mutex);
  if (!ACTIVE_CLAIMS.map) return taken;
  for (const auto& [key, claim] : *ACTIVE_CLAIMS.map)
    if (ACTIVE_CLAIMS.sending.insert(key).second) taken.push_back({claim, CompleteRight(key)});
  return taken;
}

bool claims_unanswered() {
  std::lock_guard lock(ACTIVE_CLAIMS.mutex);
  return !ACTIVE_CLAIMS.claim_requests.empty() || (ACTIVE_CLAIMS.map && !ACTIVE_CLAIMS.map->empty());
}

bool wait_for_claim_requests(const run_clock::Deadline& deadline) {
  std::vector<std::stop_source> given_up;
  {
    std::unique_lock lock(ACTIVE_CLAIMS.mutex);
    while (!ACTIVE_CLAIMS.claim_requests.empty() && !ACTIVE_CLAIMS.hurry && !deadline.passed())
      (void)ACTIVE_CLAIMS.answered.wait_for(lock, deadline.left());
    if (ACTIVE_CLAIMS.claim_requests.empty()) return true;
    for (const auto& [id, cancel] : ACTIVE_CLAIMS.claim_requests) given_up.push_back(cancel);
  }
  // Outside the table's lock: a cancel wakes the request's transfer at once.
  for (auto& cancel : given_up) cancel.request_stop();
  return false;
}

bool wait_for_completions(const run_clock::Deadline& deadline) {
  const auto sent = [] { return ACTIVE_CLAIMS.sending.empty(); };
  std::unique_lock lock(ACTIVE_CLAIMS.mutex);
  while (!sent() && deadline.left() > quit_limits::LAST_SEND)
    (void)ACTIVE_CLAIMS.answered.wait_for(lock, deadline.left() - quit_limits::LAST_SEND);
  // A quit that carries this process's own refresh to its end ends only once it is stored: the outcomes
  // that wait for that refresh are waited for until then, within its bound, and for their last send after.
  std::optional<run_clock::Deadline> last_send;
  for (;;) {
    if (sent()) return true;
    if (deadline.over() >= sign_in_limits::REFRESH_HOLD) return false;
    lock.unlock();
    const bool carrying = process::carrying_work();
    lock.lock();
    if (carrying) last_send.emplace(quit_limits::LAST_SEND);
    if (deadline.passed() && (!last_send || last_send->passed())) return false;
    (void)ACTIVE_CLAIMS.answered.wait_for(lock, outcome_limits::SIGN_IN_LOOK, sent);
  }
}

void hurry_completions(bool hurry) {
  {
    std::lock_guard lock(ACTIVE_CLAIMS.mutex);
    ACTIVE_CLAIMS.hurry = hurry;
    if (!hurry) ACTIVE_CLAIMS.outcomes_deadline.reset();
  }
  ACTIVE_CLAIMS.hurried.notify_all();
  ACTIVE_CLAIMS.answered.notify_all();
}

void give_up_completions_at(const run_clock::Deadline& deadline) {
  {
    std::lock_guard lock(ACTIVE_CLAIMS.mutex);
    auto& held = ACTIVE_CLAIMS.outcomes_deadline;
    if (!held || deadline.left() < held->left()) held = deadline;
  }
  ACTIVE_CLAIMS.hurried.notify_all();
}

void clear_completions_deadline() {
  std::lock_guard lock(ACTIVE_CLAIMS.mutex);
  ACTIVE_CLAIMS.outcomes_deadline.reset();
}

bool quit_hurried() {
  std::lock_guard lock(ACTIVE_CLAIMS.mutex);
  return ACTIVE_CLAIMS.hurry;
}

bool await_hurry(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(ACTIVE_CLAIMS.mutex);
  return ACTIVE_CLAIMS.hurried.wait_until(lock, deadline, [] { return ACTIVE_CLAIMS.hurry; });
}

namespace {

// A reply worth sending again: no reply at all, too many requests, or a server fault.
bool passing_fault(const runtimeapi::RuntimeError& e) {
  if (e.kind == runtimeapi::RuntimeError::Kind::Http) return true;
  return e.status == 429 || (e.status >= 500 && e.status <= 599);
}

// Resends at once with a sign-in newer than the refused one; past these, each waits its pause.
constexpr int NEWER_SIGN_IN_RESENDS = 20;
constexpr int PASSING_FAULT_RESENDS = 3;

bool delivered_before(const runtimeapi::RuntimeError& e, std::string_view status) {
  return e.status == 409 && e.text().find(fmt::format("already {}", status)) != std::string::npos;
}

enum class Pause : std::uint8_t { waited, stored, hurried, out_of_time };

using Clock = std::chrono::steady_clock;

// When an outcome waiting for the sign-in stops waiting, given the quit's time for outcomes: early enough
// for a last send within it. A quit that carries this process's own refresh to its end (it ends only once
// that is stored) waits for it instead, within the refresh's bound, so that the outcomes that waited for
// that refresh go with the token it stores.
bool out_of_time(const std::optional<run_clock::Deadline>& outcomes_deadline) {
  if (!outcomes_deadline || outcomes_deadline->left() > quit_limits::LAST_SEND) return false;
  return outcomes_deadline->over() >= sign_in_limits::REFRESH_HOLD || !process::carrying_work();
}

// Cut short by a hurry and by the quit's deadline, set before the pause or during it. With `watch` (an
// outcome refused for its sign-in), also by a newer sign-in stored meanwhile, by any program; and a pause
// that ends while a program that runs is refreshing the sign-in lasts until that refresh ends, up to its
// bound, as every wait for it does: a send before then would only be refused again.
Pause pause_before_resend(std::chrono::milliseconds delay, StoredSignInWatch* watch) {
  const auto end = Clock::now() + delay;
  // A running refresh's bound counts the time the programs could act, as its own limit does.
  std::optional<run_clock::Deadline> following;
  for (;;) {
    std::optional<run_clock::Deadline> deadline;
    {
      std::lock_guard lock(ACTIVE_CLAIMS.mutex);
      if (ACTIVE_CLAIMS.hurry) return Pause::hurried;
      deadline = ACTIVE_CLAIMS.outcomes_deadline;
    }
    if (out_of_time(deadline)) return Pause::out_of_time;
    const auto now = Clock::now();
    if (watch && watch->changed()) return Pause::stored;
    if (now >= end) {
      if (!watch || !sign_in_refresh_running()) return Pause::waited;
      if (!following) following.emplace(sign_in_limits::REFRESH_HOLD);
      if (following->passed()) return Pause::waited;
    }
    auto until = now >= end ? now + outcome_limits::SIGN_IN_LOOK : end;
    if (watch) until = std::min(until, now + outcome_limits::SIGN_IN_LOOK);
    if (deadline) {
      const std::chrono::nanoseconds to_cut = deadline->left() - quit_limits::LAST_SEND;
      // Past the cut only while the quit's own refresh is carried: looked at again a little later. Before
      // it, a wait on the machine's clock ends no later than the cut; a process stopped meanwhile looks again
      // once resumed.
      until = std::min(until, now + (to_cut > std::chrono::nanoseconds::zero()
                                         ? to_cut
                                         : std::chrono::nanoseconds(outcome_limits::SIGN_IN_LOOK)));
    }
    std::unique_lock lock(ACTIVE_CLAIMS.mutex);
    (void)ACTIVE_CLAIMS.hurried.wait_until(
        lock, until, [&] { return ACTIVE_CLAIMS.hurry || ACTIVE_CLAIMS.outcomes_deadline != deadline; });
  }
}

}  // namespace

std::expected<runtimeapi::Task, runtimeapi::RuntimeError> complete_claim(
    const CompleteRight& right, const runtimeapi::Client& client, std::string_view runtime_id,
    std::string_view status, const nlohmann::json& result, std::string_view error,
    const ReloadClient& on_auth_failure) {
  const std::string& task_id = right.task_id();
  runtimeapi::Client current = client;
  bool last_try = false;
  auto pause = outcome_limits::FIRST_PAUSE;
  int fault_resends = 0;
  int with_newer_sign_in = 0;
  std::optional<Clock::time_point> refused_since;
  // Made before each reload after a refusal for the sign-in: a store after that reload shows in it.
  std::optional<StoredSignInWatch> watch;
  const auto not_delivered = [&](std::string_view why) {
    std::fprintf(stderr, "worker: the outcome of task %s was not delivered: %s\n", redact_id(task_id).c_str(),
                 std::string(why).c_str());
  };
  // Whether a sign-in newer than the one refused is stored now; `current` is then its client.
  const auto took_newer_sign_in = [&](bool& signed_out) {
    auto fresh = on_auth_failure(current.access_token());
    signed_out = !fresh;
    if (!fresh || fresh->access_token() == current.access_token()) return false;
    current = *fresh;
    return true;
  };
  for (;;) {
    auto reply = current.complete(task_id, runtime_id, right.claim_token(), status, result, error);
    if (reply) return reply;
    // A resend after a fault without an answer: the earlier completion may have reached the cloud, and
    // the cloud saying this very outcome is already recorded means it did.
    if (fault_resends > 0 && delivered_before(reply.error(), status)) {
      runtimeapi::Task recorded;
      recorded.task_id = task_id;
      recorded.status = std::string(status);
      return recorded;
    }
    const bool auth = reply.error().status == 401 || reply.error().status == 403;
    const bool for_sign_in = auth && on_auth_failure;
    if (for_sign_in) {
      // Refused for its sign-in, which another program may have refreshed since (the cloud then takes only
      // the newest token): sent again with the newest one stored, reloaded each time. Without a newer one
      // the token the cloud takes may still be on its way, on a slow token route or in a program stopped
      // while it refreshes: the outcome waits for it to be stored rather than for a passing fault.
      watch.emplace();
      bool signed_out = false;
      const bool newer = took_newer_sign_in(signed_out);
      if (signed_out) {
        not_delivered("signed out");
        return reply;
      }
      if (newer && with_newer_sign_in < NEWER_SIGN_IN_RESENDS) {
        ++with_newer_sign_in;
        continue;
      }
      const auto now = Clock::now();
      if (!refused_since) refused_since = now;
      if (now - *refused_since >= outcome_limits::SIGN_IN_REFUSED && !sign_in_refresh_under_way()) {
        not_delivered(fmt::format(
            "its sign-in was refused for {} min and no refresh of it is under way (if this keeps "
            "happening, run: quillory-desktop login)",
            std::chrono::duration_cast<std::chrono::minutes>(outcome_limits::SIGN_IN_REFUSED).count()));
        return reply;
      }
    } else if (!passing_fault(reply.error()) || fault_resends >= PASSING_FAULT_RESENDS) {
      return reply;
    } else {
      ++fault_resends;
    }
    if (last_try) {
      if (for_sign_in) not_delivered("its sign-in was still refused when the quit could wait no longer");
      return reply;
    }
    // A wait that ends without a newer sign-in still has one look at what is stored: one stored just
    // then goes out, one last time.
    const auto last_look = [&] {
      bool signed_out = false;
      return for_sign_in && watch->changed() && took_newer_sign_in(signed_out);
    };
    switch (pause_before_resend(pause, for_sign_in ? &*watch : nullptr)) {
      case Pause::waited:
        pause = std::min(pause * 2, outcome_limits::LONGEST_PAUSE);
        break;
      case Pause::stored: {
        // Sent at once with what was stored; the pause it cut short is not grown.
        bool signed_out = false;
        (void)took_newer_sign_in(signed_out);
        if (signed_out) {
          not_delivered("signed out");
          return reply;
        }
        break;
      }
      case Pause::hurried:
        (void)last_look();
        last_try = true;
        break;
      case Pause::out_of_time:
        if (last_look()) {
          last_try = true;
          break;
        }
        if (for_sign_in)
          not_delivered("its sign-in was still refused when the quit's time for outcomes ran out");
        return reply;
    }
  }
}

void fail_claimed_task(const runtimeapi::Client& client, std::string_view task_id,
                       std::string_view runtime_id, std::string_view claim_token,
                       std::string_view document_id, std::string_view message,
                       const ReloadClient& on_auth_failure) {
  const auto right = take_complete_right(task_id, claim_token);
  if (!right) return;
  auto done = complete_claim(right, client, runtime_id, "failed", failure_record(document_id, message),
                             message, on_auth_failure);
  if (!done)
    std::fprintf(stderr, "worker: complete(failed) for abandoned claim failed for %s: %s\n",
                 redact_id(task_id).c_str(), redact_log_text(done.error().text()).c_str());
}

}  // namespace quillory::worker
