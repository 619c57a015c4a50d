// How a host's stop reaches the open claims: the drain that fails every claim still in the table, and the
// handler that turns SIGTERM, SIGINT and SIGHUP into the worker's stop signal.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/process.h"
#include "state/config.h"
#include "worker/worker_loop.h"
#include "worker/worker_resolve.h"
#include "worker/worker_run.h"

namespace quillory::worker {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view SHUTDOWN_MESSAGE = "cancelled: runtime shutting down";

struct SignalTarget {
  std::mutex mutex;
  StopSender::Weak sender;
  int received = 0;  // since this sender was installed
};
// Never destroyed: the watcher thread outlives main and must not see it torn down at exit.
SignalTarget& SIGNAL_TARGET = *new SignalTarget;

// The going-offline heartbeat with the state's own credentials, given at most 2 s.
void go_offline_from_state() {
  auto state = config::load();
  if (!state || state->runtime_id.empty() || state->access_token.empty()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  try {
    std::thread([done, base = state->base_url, token = state->access_token, id = state->runtime_id] {
      (void)runtimeapi::Client::make(base, token).go_offline(id);
      done->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "worker: going offline skipped: cannot start a thread: %s\n", e.what());
    return;
  }
  (void)finished.wait_for(2s);
}

void on_signal(int signal_number) {
  StopSender::Weak sender;
  int received = 0;
  {
    std::lock_guard lock(SIGNAL_TARGET.mutex);
    sender = SIGNAL_TARGET.sender;
    received = ++SIGNAL_TARGET.received;
  }
  if (received == 1) {
    std::fputs("worker: stopping; open tasks are finished or cancelled first (signal again to cancel now)\n",
               stderr);
    (void)StopSender::send_weak(sender, true);
  } else if (received == 2) {
    (void)StopSender::send_weak(sender, true);
    hurry_completions(true);
    // Cloud calls take seconds; the watcher stays free for a third signal meanwhile.
    auto drain = [] {
      fail_active_claim_if_any();
      go_offline_from_state();
    };
    try {
      std::thread(drain).detach();
    } catch (const std::system_error&) {
      // No thread to spare (every process slot taken): the watcher does it, and takes the next signal
      // after.
      drain();
    }
  } else {
    // The user insists: end the process the way the signal would have without us.
    process::end_as_signal(signal_number);
  }
}

// Failures of a stop that go out at once: enough for the tasks a desktop runs at a time, few enough for
// a cloud that is already slow.
constexpr std::size_t FAILURE_SENDERS = 8;

// The claim's token may have been retired by a reload since the claim (an expiry mid-turn); the state
// holds the one that replaced it. One reload at a time: a rotating refresh token is spent once, and a
// sender that waited behind another's reload finds the state fresh already.
std::optional<runtimeapi::Client> reload_from_state(const ActiveClaim& claim) {
  static std::mutex reloading;
  std::lock_guard lock(reloading);
  auto client = runtimeapi::Client::make(claim.base_url, claim.access_token);
  std::string token = claim.access_token, mcp_url;
  refresh_api_client(client, token, mcp_url);
  if (token == claim.access_token) return std::nullopt;
  return client;
}

void send_shutdown_failure(ClaimToFail& taken) {
  const ActiveClaim& claim = taken.claim;
  const auto done =
      complete_claim(taken.right, runtimeapi::Client::make(claim.base_url, claim.access_token),
                     claim.runtime_id, "failed", failure_record(claim.document_id, SHUTDOWN_MESSAGE),
                     SHUTDOWN_MESSAGE, [&claim] { return reload_from_state(claim); });
  if (!done)
    std::fprintf(stderr, "worker: fail_active_claim complete failed for %s: %s\n",
                 redact_id(claim.task_id).c_str(), redact_log_text(done.error().text()).c_str());
  taken.right = {};
}

}  // namespace

void fail_active_claim_if_any(std::chrono::steady_clock::time_point deadline) {
  // Every open claim is taken at once and stays in the table until its failure is out: a stop that runs
  // beside this one (a second signal's drain beside the orderly stop) finds them on their way and waits
  // for them too.
  auto taken = std::make_shared<std::vector<ClaimToFail>>(take_claims_to_fail());
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  const auto send_rest = [taken, next] {
    for (std::size_t i = (*next)++; i < taken->size(); i = (*next)++) send_shutdown_failure((*taken)[i]);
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
  if (!wait_for_completions(deadline))
    std::fputs("worker: gave up waiting for open tasks to be completed\n", stderr);
}

void fail_active_claim_if_any() {
  fail_active_claim_if_any(std::chrono::steady_clock::now() + OUTCOME_WAIT_LIMIT);
}

void stop_on_signals(const StopSender& sender) {
  {
    std::lock_guard lock(SIGNAL_TARGET.mutex);
    SIGNAL_TARGET.sender = sender.weak();
    SIGNAL_TARGET.received = 0;
  }
  hurry_completions(false);
  process::take_stop_signals();
  process::on_stop_signal(on_signal);
}

}  // namespace quillory::worker
