// How a host's stop reaches the open claims: the drain that fails every claim still in the table, and the
// handler that turns SIGTERM, SIGINT and SIGHUP into the worker's stop signal.
#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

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

}  // namespace

void fail_active_claim_if_any() {
  // One claim at a time, each left in the table until its failure is out: a stop that runs beside this
  // one (a second signal's drain beside the orderly stop) shares the work, and neither ends before the
  // other's failures are sent.
  while (const auto taken = take_claim_to_fail()) {
    const ActiveClaim& claim = *taken;
    auto client = runtimeapi::Client::make(claim.base_url, claim.access_token);
    const auto send = [&] {
      return client.complete(claim.task_id, claim.runtime_id, claim.claim_token, "failed",
                             failure_record(claim.document_id, SHUTDOWN_MESSAGE), SHUTDOWN_MESSAGE);
    };
    auto done = send();
    // The token was taken when the task was claimed; a reload since then (an expiry mid-turn) retired it,
    // and the task would otherwise stay claimed until its lease runs out.
    if (!done && looks_like_auth_error(done.error().text())) {
      std::string token = claim.access_token, mcp_url;
      refresh_api_client(client, token, mcp_url);
      if (token != claim.access_token) done = send();
    }
    if (!done)
      std::fprintf(stderr, "worker: fail_active_claim complete failed for %s: %s\n",
                   redact_id(claim.task_id).c_str(), redact_log_text(done.error().text()).c_str());
    failed_claim_sent(claim);
  }
  if (!wait_while_claims_are_failing(CLAIM_FAILURE_LIMIT))
    std::fputs("worker: gave up waiting for open tasks to be failed\n", stderr);
}

void stop_on_signals(const StopSender& sender) {
  {
    std::lock_guard lock(SIGNAL_TARGET.mutex);
    SIGNAL_TARGET.sender = sender.weak();
    SIGNAL_TARGET.received = 0;
  }
  process::take_stop_signals();
  process::on_stop_signal(on_signal);
}

}  // namespace quillory::worker
