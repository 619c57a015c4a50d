// What a quit does with the claims of this process: fails every claim still open, waits for the claim
// requests in flight and fails what they returned, and waits for every completion on its way.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/time_limits.h"
#include "worker/active_claims.h"
#include "worker/worker_resolve.h"
#include "worker/worker_run.h"

namespace quillory::worker {
namespace {

// Failures of a quit that go out at once: enough for the tasks a desktop runs at a time, few enough for
// a cloud that is already slow.
constexpr std::size_t FAILURE_SENDERS = 8;

// The claim's token may have been retired by a reload since the claim (an expiry mid-turn, another
// program's refresh); the state holds the one that replaced it. One reload at a time: a rotating refresh
// token is spent once, and a sender that waited behind another's reload finds the state fresh already.
std::optional<runtimeapi::Client> reload_from_state(const ActiveClaim& claim) {
  static std::mutex reloading;
  std::lock_guard lock(reloading);
  auto client = runtimeapi::Client::make(claim.base_url, claim.access_token);
  std::string token = claim.access_token, mcp_url;
  if (refresh_api_client(client, token, mcp_url) == Reload::signed_out) return std::nullopt;
  return client;
}

void send_quit_failure(ClaimToFail& taken) {
  const ActiveClaim& claim = taken.claim;
  const auto done =
      complete_claim(taken.right, runtimeapi::Client::make(claim.base_url, claim.access_token),
                     claim.runtime_id, "failed", failure_record(claim.document_id, QUIT_FAILURE),
                     QUIT_FAILURE, [&claim](std::string_view) { return reload_from_state(claim); });
  if (!done)
    std::fprintf(stderr, "worker: fail_active_claim complete failed for %s: %s\n",
                 redact_id(claim.task_id).c_str(), redact_log_text(done.error().text()).c_str());
  taken.right = {};
}

// Sends the failures of the claims taken, several at once, and returns without waiting for them: their
// claims stay in the table until each is out, so the waits below see them.
void start_failing(std::vector<ClaimToFail> claims) {
  if (claims.empty()) return;
  auto taken = std::make_shared<std::vector<ClaimToFail>>(std::move(claims));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  const auto send_rest = [taken, next] {
    for (std::size_t i = (*next)++; i < taken->size(); i = (*next)++) send_quit_failure((*taken)[i]);
  };
  // Not joined: a sender stuck in a silent cloud must not hold the quit past its deadline.
  std::size_t senders = 0;
  for (; senders < std::min(taken->size(), FAILURE_SENDERS); ++senders) {
    try {
      std::thread(send_rest).detach();
    } catch (const std::system_error&) {
      break;
    }
  }
  if (senders == 0) send_rest();
}

void wait_for_claim_requests_or_say(const run_clock::Deadline& deadline) {
  if (!wait_for_claim_requests(deadline))
    std::fputs("worker: gave up waiting for a claim request still in flight\n", stderr);
}

}  // namespace

void give_up_claim_requests_at(const run_clock::Deadline& deadline) {
  try {
    std::thread([deadline] { wait_for_claim_requests_or_say(deadline); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the request keeps the limit every request has.
    std::fputs("worker: cannot watch the claim request in flight: no thread to spare\n", stderr);
  }
}

void fail_open_claims_and_wait(const run_clock::Deadline& deadline) {
  // Outcomes still waiting for a sign-in the cloud takes, or for a passing fault to pass, wait no longer.
  give_up_completions_at(deadline);
  // Every open claim is taken at once and stays in the table until its failure is out: a quit that runs
  // beside this one (a second signal's drain beside the orderly stop) finds them on their way and waits
  // for them too.
  start_failing(take_claims_to_fail());
  // The cloud may grant a claim request still in flight after the quit began: its loop fails the task at
  // once, and what it has put in the table without failing yet is failed here.
  wait_for_claim_requests_or_say(deadline);
  start_failing(take_claims_to_fail());
  if (!wait_for_completions(deadline))
    std::fputs("worker: gave up waiting for open tasks to be completed\n", stderr);
}

void fail_open_claims_and_wait() {
  fail_open_claims_and_wait(run_clock::Deadline(quit_limits::OUTCOMES));
}

}  // namespace quillory::worker
