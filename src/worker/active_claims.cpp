// The table of active claims, the right to complete, the claim requests in flight and the completion
// itself.
#include "worker/active_claims.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>
#include <vector>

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

bool wait_for_claim_requests(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::stop_source> given_up;
  {
    std::unique_lock lock(ACTIVE_CLAIMS.mutex);
    (void)ACTIVE_CLAIMS.answered.wait_until(
        lock, deadline, [] { return ACTIVE_CLAIMS.claim_requests.empty() || ACTIVE_CLAIMS.hurry; });
    if (ACTIVE_CLAIMS.claim_requests.empty()) return true;
    for (const auto& [id, cancel] : ACTIVE_CLAIMS.claim_requests) given_up.push_back(cancel);
  }
  // Outside the table's lock: a cancel wakes the request's transfer at once.
  for (auto& cancel : given_up) cancel.request_stop();
  return false;
}

bool wait_for_completions(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(ACTIVE_CLAIMS.mutex);
  return ACTIVE_CLAIMS.answered.wait_until(lock, deadline, [] { return ACTIVE_CLAIMS.sending.empty(); });
}

void hurry_completions(bool hurry) {
  {
    std::lock_guard lock(ACTIVE_CLAIMS.mutex);
    ACTIVE_CLAIMS.hurry = hurry;
  }
  ACTIVE_CLAIMS.hurried.notify_all();
  ACTIVE_CLAIMS.answered.notify_all();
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

// Resends at once with a sign-in newer than the refused one; past these, each waits like a passing fault.
constexpr int NEWER_SIGN_IN_RESENDS = 20;

bool delivered_before(const runtimeapi::RuntimeError& e, std::string_view status) {
  return e.status == 409 && e.text().find(fmt::format("already {}", status)) != std::string::npos;
}

// False when a hurry cut the pause short or came before it.
bool pause_before_resend(std::chrono::seconds delay) {
  std::unique_lock lock(ACTIVE_CLAIMS.mutex);
  return !ACTIVE_CLAIMS.hurried.wait_for(lock, delay, [] { return ACTIVE_CLAIMS.hurry; });
}

}  // namespace

std::expected<runtimeapi::Task, runtimeapi::RuntimeError> complete_claim(
    const CompleteRight& right, const runtimeapi::Client& client, std::string_view runtime_id,
    std::string_view status, const nlohmann::json& result, std::string_view error,
    const ReloadClient& on_auth_failure) {
  using namespace std::chrono_literals;
  const std::string& task_id = right.task_id();
  runtimeapi::Client current = client;
  bool last_try = false;
  auto delay = 1s;
  int resends = 0;
  int with_newer_sign_in = 0;
  const auto not_delivered = [&](std::string_view why) {
    std::fprintf(stderr, "worker: the outcome of task %s was not delivered: %s\n", redact_id(task_id).c_str(),
                 std::string(why).c_str());
  };
  for (;;) {
    auto reply = current.complete(task_id, runtime_id, right.claim_token(), status, result, error);
    if (reply) return reply;
    // A resend after a fault without an answer: the earlier completion may have reached the cloud, and
    // the cloud saying this very outcome is already recorded means it did.
    if (resends > 0 && delivered_before(reply.error(), status)) {
      runtimeapi::Task recorded;
      recorded.task_id = task_id;
      recorded.status = std::string(status);
      return recorded;
    }
    const bool auth = reply.error().status == 401 || reply.error().status == 403;
    if (auth && on_auth_failure) {
      // Refused for its sign-in, which another program may have refreshed since (the cloud then takes only
      // the newest token): sent again with the newest one stored, reloaded each time, for as long as the
      // sign-in stands. No newer one yet counts as a passing fault: a refresh may be on its way.
      auto fresh = on_auth_failure(current.access_token());
      if (!fresh) {
        not_delivered("signed out");
        return reply;
      }
      const bool newer = fresh->access_token() != current.access_token();
      current = *fresh;
      if (newer && with_newer_sign_in < NEWER_SIGN_IN_RESENDS) {
        ++with_newer_sign_in;
        continue;
      }
    } else if (!passing_fault(reply.error())) {
      return reply;
    }
    if (resends >= 3 || last_try) {
      if (auth && on_auth_failure) not_delivered("its sign-in was refused at every resend");
      return reply;
    }
    ++resends;
    last_try = !pause_before_resend(delay);
    delay *= 2;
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
